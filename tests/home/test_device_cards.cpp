// What a device card says (state line, storage alert, storage line, facts,
// notices and the Sentry line) from the card and the process-wide device
// state, and the two storage commands against a real broker and the device
// stand-in: what arrives at the device, what the card shows afterwards, a
// reconnect that fails, and a screen closed while its session reconnected.

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/app_user_session.h"
#include "cloud/cloud_http.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "home_test_support.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/home_page_access.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// Checks the home screen's device cards in three settings that share one pattern. The first
// fixture calls the text methods on cards built in memory, the second pulls a device list from a
// simulated cloud, and the third sends commands through a running broker. The inputs of a card's
// texts sit partly on the card and partly in process-wide services, so each fixture resets those
// services before and after a test. Application time is a fake clock that a test has to advance,
// while network waits use real timeouts. Commands that must overlap with other events run detached
// and leave their result in a shared holder, which the test polls.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// Puts back the process-wide state that card texts read, so nothing noted for one uid reaches the
// next test or table row. The language returns to simplified Chinese because the expected strings
// are written in it. Preferences and the server failover are not covered here; SetUp and TearDown
// deal with the failover themselves.
void resetServices() {
    LogBuffer::resetForTests();
    DeviceStorageApi::resetForTests();
    LocalDeviceLink::resetForTests();
    SentryAlerts::resetForTests();
    HomeServerMaps::resetForTests();
    L10n::setLanguage(AppLanguage::zhHans);
}

// ---- texts of a card --------------------------------------------------------------

class DeviceCardTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetServices();
        // A cloud call made on the way (the handshake after a reconnect) is
        // refused on loopback instead of leaving the machine.
        for (const char *host : {CloudHttp::kPrimaryHostKey, CloudHttp::kBackupHostKey})
            Prefs::setString(QString::fromLatin1(host), u"127.0.0.1"_s);
        for (const char *port : {CloudHttp::kPrimaryPortKey, CloudHttp::kBackupPortKey})
            Prefs::setInt(QString::fromLatin1(port), 1);
        AppServerFailover::resetForTests();
    }
    void TearDown() override {
        resetServices();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
    }

    // The grace that follows the first use of the device state, either just
    // begun or long over.
    void inGrace(bool in) {
        // The grace is started explicitly even when the caller wants it over. Otherwise the first
        // lookup made by the code under test would begin a fresh one, and the card would still
        // count as connecting. One millisecond past the limit puts the clock clearly outside it.
        DeviceStorageApi::startConnectGrace();
        if (!in) clock.advance(DeviceStorageApi::kConnectGraceMs + 1);
    }
    // A reading of 10 counts as weak: the rows that use this helper expect the weak signal texts.
    static void weakSignal(const QString &uid) { DeviceStorageApi::noteSignal(uid, 10); }
    // The three flags are independent inputs: the slow backup text needs all of them set, so the
    // helper can build each combination with one missing.
    static AppBackupStatus backup(bool ok, bool on, bool slow) {
        AppBackupStatus b;
        b.ok = ok;
        b.on = on;
        b.slow = slow;
        return b;
    }
    static void slowBackup(const QString &uid) { DeviceStorageApi::noteBackupStatus(uid, backup(true, true, true)); }

    // Builds a fresh card on each call, so a row can change its copy without touching another
    // row's. The text methods take the card as an argument, which is why most of these tests never
    // put it into the screen's own list.
    static DeviceItem card(const QString &uid = kUid) {
        return DeviceItem::forBoundDevice(u"dev-001"_s, u"我的车"_s, uid);
    }

    // Declaration order matters here. The clock, the home directory and the journal must exist
    // before the page state whose initialiser uses the journal, and the state is destroyed first
    // because it is declared last.
    FakeClock clock;
    TempHome home;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    HomePageState state{HomePage{.session = AppUserSession(u"tok"_s, u"13800138000"_s, u"张三"_s, u"user"_s, {kUid},
                                                           AppMembership::defaults())},
                        HomeCollaborators::recording(journal)};
};

// The order of precedence is: connected, then anything not yet known to be offline shows as
// connecting, then weak signal, then the hotspot link, then plain offline. A card is known offline
// once the grace is over and either the cloud says so or the card is unregistered. A registered
// card with a silent cloud therefore stays connecting.
TEST_F(DeviceCardTextTest, TheStateLineFollowsConnectionGraceCloudSignalAndHotspot) {
    // The defaults describe a registered, unconnected device after the grace, with no word from
    // the cloud, so a row names just what differs. An empty cloudOnline means no answer at all,
    // which is a different case from false.
    struct Row {
        const char *name;
        bool connected = false;
        bool registered = true;
        bool grace = false;
        std::optional<bool> cloudOnline{};
        bool weak = false;
        std::optional<QString> hotspotUid{};
        QString expected{};
        bool knownOffline = false;
    };
    const QString other = u"FEDCBA9876543210FEDCBA9876543210"_s;
    const std::vector<Row> rows{
        {.name = "connected, whatever the cloud says", .connected = true, .cloudOnline = false,
         .expected = u"设备在线"_s},
        {.name = "cloud offline during the grace", .grace = true, .cloudOnline = false,
         .expected = u"正在连接设备…"_s},
        {.name = "unregistered during the grace", .registered = false, .grace = true,
         .expected = u"正在连接设备…"_s},
        {.name = "registered, the cloud silent", .expected = u"正在连接设备…"_s},
        {.name = "registered, the cloud says online", .cloudOnline = true, .expected = u"正在连接设备…"_s},
        {.name = "the cloud says offline", .cloudOnline = false, .expected = u"设备离线"_s, .knownOffline = true},
        {.name = "unregistered, the cloud says online", .registered = false, .cloudOnline = true,
         .expected = u"设备离线"_s, .knownOffline = true},
        {.name = "offline on a weak signal", .cloudOnline = false, .weak = true, .expected = u"信号弱，正在重连"_s,
         .knownOffline = true},
        {.name = "offline with its hotspot link active", .cloudOnline = false, .hotspotUid = kUid,
         .expected = u"热点直连"_s, .knownOffline = true},
        {.name = "weak signal outranks the hotspot", .cloudOnline = false, .weak = true, .hotspotUid = kUid,
         .expected = u"信号弱，正在重连"_s, .knownOffline = true},
        {.name = "another device's hotspot link", .cloudOnline = false, .hotspotUid = other,
         .expected = u"设备离线"_s, .knownOffline = true},
        {.name = "weak signal but not known offline", .cloudOnline = true, .weak = true,
         .expected = u"正在连接设备…"_s},
    };
    using CardState = HomePageState::CardState;
    // The state behind each line, whatever the language says.
    const QHash<QString, CardState> stateOf{{u"设备在线"_s, CardState::connected},
                                            {u"正在连接设备…"_s, CardState::connecting},
                                            {u"信号弱，正在重连"_s, CardState::weakSignal},
                                            {u"热点直连"_s, CardState::hotspot},
                                            {u"设备离线"_s, CardState::offline}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Needed for each row because signal, hotspot and cloud answers are kept per uid and the
        // rows share one uid. The hotspot row follows a weak signal row; if that signal stayed
        // behind, it would outrank the hotspot and change the result.
        resetServices();
        // The clock moves before the signal and the hotspot link are noted, so neither has aged
        // when the card is read.
        inGrace(r.grace);
        if (r.cloudOnline) HomeServerMaps::_serverOnlineByUid.insert(kUid, *r.cloudOnline);
        if (r.weak) weakSignal(kUid);
        // The link counts for the card whose uid it carries. The row with the other uid ends as
        // plain offline although a hotspot link is active.
        if (r.hotspotUid) LocalDeviceLink::noteSuccess(*r.hotspotUid);
        DeviceItem c = card();
        c.isConnected = r.connected;
        c.isRegistered = r.registered;
        EXPECT_EQ(state._cardStateText(c), r.expected);
        // QHash::value returns a default-constructed state for a missing key, which could match by
        // accident. A new expected text must therefore be added to the table above before its
        // state can be compared.
        ASSERT_TRUE(stateOf.contains(r.expected));
        EXPECT_EQ(state._cardState(c), stateOf.value(r.expected));
        // The state must come from the inputs and not from comparing translated texts, so
        // switching the language may change the wording but not the enum value.
        L10n::setLanguage(AppLanguage::en);
        EXPECT_EQ(state._cardState(c), stateOf.value(r.expected)) << "in English";
        L10n::setLanguage(AppLanguage::zhHans);
        // For a connected card the table makes no statement about known offline, so the check is
        // limited to the others.
        if (!r.connected) {
            EXPECT_EQ(state._isKnownOffline(c), r.knownOffline);
        }
    }
}

// diskWarn is a comma-separated list in which a trailing exclamation mark means unreadable and a
// bare name means read or write errors. The number in a row's name is the rule it reaches, and
// several rows with one number cover its branches. Lower numbers win: with "tf" plus a slow
// backup, rule 12 reports the card errors and the slow backup goes unmentioned.
TEST_F(DeviceCardTextTest, TheStorageAlertTakesTheFirstOfItsFourteenRules) {
    // Presence takes two flags: a present flag without its known flag counts for nothing. With
    // "tf!" and a USB disk marked present but never reported, rule 8 still says the car cannot
    // record.
    struct Row {
        const char *name;
        QString diskWarn{};
        bool tfKnown = false;
        bool tfPresent = false;
        bool usbKnown = false;
        bool usbPresent = false;
        std::optional<QString> bridgeMode{};
        bool slow = false;
        std::optional<QString> expected{};
    };
    // The slow backup text names the medium the car is not using: with bridgeMode usb the backup
    // goes to the TF card, with tf it goes to the USB disk. The mode also separates rules 6 and 7,
    // since "tf!" with a present USB disk reads as already switched in mode usb and as a plain
    // request to reseat the card in mode tf.
    const std::vector<Row> rows{
        {.name = "1 eMMC says nothing", .diskWarn = u"tf!,usb!"_s, .bridgeMode = u"emmc"_s, .slow = true},
        {.name = "2 no warning, no backup trouble"},
        {.name = "2 no warning, slow backup while the car uses USB", .usbKnown = true, .usbPresent = true,
         .bridgeMode = u"usb"_s, .slow = true, .expected = u"备份TF卡写入太慢，跟不上录像，建议换高速TF卡"_s},
        {.name = "2 no warning, slow backup while the car uses TF", .bridgeMode = u"tf"_s, .slow = true,
         .expected = u"备份U盘写入太慢，跟不上录像，建议换高速U盘"_s},
        {.name = "3 both unreadable", .diskWarn = u"usb!,tf!"_s, .expected = u"TF卡和U盘都读不出来，车辆无法录像，请更换"_s},
        {.name = "4 TF unreadable, USB errors", .diskWarn = u"tf!,usb"_s, .usbKnown = true, .usbPresent = true,
         .bridgeMode = u"usb"_s, .expected = u"TF卡读不出来，U盘读写异常，请都更换"_s},
        {.name = "5 USB unreadable, TF errors", .diskWarn = u"tf,usb!"_s, .tfKnown = true, .tfPresent = true,
         .expected = u"U盘读不出来，TF卡读写异常，请都更换"_s},
        {.name = "6 TF unreadable, switched to a present USB", .diskWarn = u"tf!"_s, .usbKnown = true,
         .usbPresent = true, .bridgeMode = u"usb"_s, .expected = u"TF卡读不出来，已改用U盘，请更换TF卡"_s},
        {.name = "7 TF unreadable, USB present but not in use", .diskWarn = u"tf!"_s, .usbKnown = true,
         .usbPresent = true, .bridgeMode = u"tf"_s, .expected = u"TF卡读不出来，请重新插拔或更换"_s},
        {.name = "8 TF unreadable, USB reported absent", .diskWarn = u"tf!"_s, .usbKnown = true,
         .bridgeMode = u"usb"_s, .expected = u"TF卡读不出来，车辆无法录像，请更换"_s},
        {.name = "8 TF unreadable, USB presence never reported", .diskWarn = u"tf!"_s, .usbPresent = true,
         .bridgeMode = u"usb"_s, .expected = u"TF卡读不出来，车辆无法录像，请更换"_s},
        {.name = "9 USB unreadable, TF present", .diskWarn = u"usb!"_s, .tfKnown = true, .tfPresent = true,
         .expected = u"U盘读不出来，请重新插拔或更换"_s},
        {.name = "10 USB unreadable, no TF", .diskWarn = u"usb!"_s, .tfKnown = true,
         .expected = u"U盘读不出来，车辆无法录像，请更换"_s},
        {.name = "11 errors on both", .diskWarn = u"usb,tf"_s, .expected = u"TF卡和U盘读写异常，录像可能损坏，请更换"_s},
        {.name = "12 TF errors", .diskWarn = u"tf"_s, .slow = true, .expected = u"TF卡读写异常，录像可能损坏，请更换TF卡"_s},
        {.name = "12 a blank after the comma is another marker", .diskWarn = u"tf, usb"_s,
         .expected = u"TF卡读写异常，录像可能损坏，请更换TF卡"_s},
        {.name = "13 USB errors", .diskWarn = u"usb"_s, .expected = u"U盘读写异常，录像可能损坏，请更换U盘"_s},
        {.name = "14 unknown markers, slow backup", .diskWarn = u"sd!"_s, .bridgeMode = u"tf"_s, .slow = true,
         .expected = u"备份U盘写入太慢，跟不上录像，建议换高速U盘"_s},
        {.name = "14 unknown markers, nothing else", .diskWarn = u"sd!"_s},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Drops the slow backup noted by an earlier row; otherwise the rows that expect no alert
        // would pick it up.
        resetServices();
        if (r.slow) slowBackup(kUid);
        DeviceItem c = card();
        c.diskWarn = r.diskWarn;
        c.tfCardKnown = r.tfKnown;
        c.tfCardPresent = r.tfPresent;
        c.usbStorageKnown = r.usbKnown;
        c.usbStoragePresent = r.usbPresent;
        c.bridgeMode = r.bridgeMode;
        // The known flag follows the mode, so a row without a mode stands for a device that has
        // not reported one.
        c.bridgeModeKnown = r.bridgeMode.has_value();
        EXPECT_EQ(state._storageAlertText(c), r.expected);
        // The severity depends on exact markers alone. "sd!" is no error despite its exclamation
        // mark, and the eMMC row with "tf!,usb!" is one although its alert text is empty, because
        // this check does not look at the mode. Splitting without trimming also matches the rule
        // that " usb" with a leading blank is a different marker.
        EXPECT_EQ(HomePageState::_storageAlertIsError(c), r.diskWarn.split(u',').contains(u"tf!"_s) ||
                                                              r.diskWarn.split(u',').contains(u"usb!"_s));
    }
}

// One row has all three flags set and each other row clears exactly one of them, so a condition
// dropped from the check would make its row fail.
TEST_F(DeviceCardTextTest, ASlowBackupIsNamedOnlyWhenTheBackupIsOfferedSwitchedOnAndSlow) {
    const std::vector<std::pair<AppBackupStatus, bool>> rows{
        {backup(true, true, true), true},
        {backup(false, true, true), false},
        {backup(true, false, true), false},
        {backup(true, true, false), false},
    };
    for (const auto &[status, shown] : rows) {
        // Each note replaces the previous status of the uid, so the rows need no reset between
        // them.
        DeviceStorageApi::noteBackupStatus(kUid, status);
        EXPECT_EQ(state._backupSlowText(card()).has_value(), shown) << status.ok << status.on << status.slow;
    }
    // A device without any backup status is treated like one whose backup is in order: there is no
    // text.
    DeviceStorageApi::noteBackupStatus(kUid, std::nullopt);
    EXPECT_EQ(state._backupSlowText(card()), std::nullopt);
}

// An active medium counts as missing when its absence was reported; unreported presence still
// gives the normal line. This is the reverse of the alert rules, where a medium has to be reported
// present to count. The switch note appears when a non-empty preference differs from the active
// mode and the active medium is not missing, while eMMC ignores the preference.
TEST_F(DeviceCardTextTest, TheStorageLineNamesTheActiveMediumAndAnAutomaticSwitch) {
    // The defaults are a known mode with nothing reported about either medium. An empty expected
    // text means the card shows no storage line, as in the first two rows.
    struct Row {
        const char *name;
        bool known = true;
        std::optional<QString> mode{};
        std::optional<QString> prefer{};
        bool tfKnown = false;
        bool tfPresent = false;
        bool usbKnown = false;
        bool usbPresent = false;
        QString diskWarn{};
        QString expected{};
    };
    // The reason for a switch hangs on the exact marker of the preferred medium. With prefer tf
    // and mode usb, "tf!" gives the unreadable wording, while a bare "tf" gives the not inserted
    // wording. A missing active medium is reported first: mode usb, prefer tf and an absent disk
    // with "usb!" says that the USB disk is unreadable and mentions no switch.
    const std::vector<Row> rows{
        {.name = "mode not reported", .known = false, .mode = u"tf"_s, .tfKnown = true, .tfPresent = true},
        {.name = "known without a mode", .mode = std::nullopt},
        {.name = "eMMC", .mode = u"emmc"_s, .prefer = u"tf"_s, .expected = u"eMMC存储"_s},
        {.name = "TF present", .mode = u"tf"_s, .tfKnown = true, .tfPresent = true, .expected = u"TF卡存储"_s},
        {.name = "TF presence not reported", .mode = u"tf"_s, .expected = u"TF卡存储"_s},
        {.name = "USB present", .mode = u"usb"_s, .usbKnown = true, .usbPresent = true, .expected = u"U盘存储"_s},
        {.name = "TF absent", .mode = u"tf"_s, .tfKnown = true, .expected = u"TF卡未插入"_s},
        {.name = "TF absent and unreadable", .mode = u"tf"_s, .tfKnown = true, .diskWarn = u"tf!"_s,
         .expected = u"TF卡读不出来"_s},
        {.name = "USB absent and unreadable", .mode = u"usb"_s, .prefer = u"tf"_s, .usbKnown = true,
         .diskWarn = u"tf!,usb!"_s, .expected = u"U盘读不出来"_s},
        {.name = "USB absent, only TF unreadable", .mode = u"usb"_s, .usbKnown = true, .diskWarn = u"tf!"_s,
         .expected = u"U盘未插入"_s},
        {.name = "switched to USB from an unreadable TF", .mode = u"usb"_s, .prefer = u"tf"_s, .usbKnown = true,
         .usbPresent = true, .diskWarn = u"tf!"_s, .expected = u"U盘存储（TF卡读不出来，已自动切换）"_s},
        {.name = "switched to USB from a missing TF", .mode = u"usb"_s, .prefer = u"tf"_s, .usbKnown = true,
         .usbPresent = true, .diskWarn = u"tf"_s, .expected = u"U盘存储（TF卡未插入，已自动切换）"_s},
        {.name = "switched to TF from an unreadable USB", .mode = u"tf"_s, .prefer = u"usb"_s,
         .diskWarn = u"usb!"_s, .expected = u"TF卡存储（U盘读不出来，已自动切换）"_s},
        {.name = "on the preferred medium", .mode = u"usb"_s, .prefer = u"usb"_s, .usbKnown = true,
         .usbPresent = true, .expected = u"U盘存储"_s},
        {.name = "an empty preference", .mode = u"tf"_s, .prefer = u""_s, .expected = u"TF卡存储"_s},
    };
    // No reset is needed per row, because what varies here sits on the card itself and not in the
    // shared services.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        DeviceItem c = card();
        c.isConnected = true;
        c.bridgeModeKnown = r.known;
        c.bridgeMode = r.mode;
        c.bridgePrefer = r.prefer;
        c.tfCardKnown = r.tfKnown;
        c.tfCardPresent = r.tfPresent;
        c.usbStorageKnown = r.usbKnown;
        c.usbStoragePresent = r.usbPresent;
        c.diskWarn = r.diskWarn;
        EXPECT_EQ(state._storageLine(c), r.expected);
    }
}

// The first line joins the vehicle name, the uid, the firmware and, where a mode is known, the
// storage line with middle dots. A second line follows for a SIM block message or, on an
// unconnected card, a weak signal. If both apply, the SIM message takes the place of the weak
// signal message, though the suffix after the firmware still tells of the signal.
TEST_F(DeviceCardTextTest, TheFactsTextJoinsVehicleNumberFirmwareAndStorageAndAddsTheSecondLine) {
    // The default firmware is a time stamp of 14 digits that is shortened to its first 12, so
    // 20261214093015 appears as 202612140930. Text that is no time stamp, such as V1.2.3, is shown
    // unchanged.
    struct Row {
        const char *name;
        bool connected = false;
        std::optional<QString> firmware = u"20261214093015"_s;
        QString uid = kUid;
        std::optional<QString> vehicle = u"tesla"_s;
        bool grace = false;
        bool weak = false;
        std::optional<QString> simBlock{};
        bool usbBridge = false;
        QString expected{};
    };
    const QString weakMessage = u"设备所在位置信号弱,正在重新连接…"_s;
    // The suffix follows simpler rules than the state line. A registered card after the grace with
    // a silent cloud says offline here, while the state line still says connecting, and a weak
    // signal wins even during the grace. A uid of up to 12 characters is shown whole; a longer one
    // becomes an ellipsis plus its last 12, so 13 characters lose just the first. Without a
    // firmware the connecting text stands in its place and no suffix is added.
    const std::vector<Row> rows{
        {.name = "connecting during the grace", .grace = true,
         .expected = u"特斯拉 · …456789ABCDEF · 固件 202612140930（连接中）"_s},
        {.name = "offline after the grace", .expected = u"特斯拉 · …456789ABCDEF · 固件 202612140930（离线）"_s},
        {.name = "weak signal, also during the grace", .grace = true, .weak = true,
         .expected = u"特斯拉 · …456789ABCDEF · 固件 202612140930（信号弱·重连中）\n"_s + weakMessage},
        {.name = "weak signal with a SIM block message", .weak = true, .simBlock = u"SIM卡已停用"_s,
         .expected = u"特斯拉 · …456789ABCDEF · 固件 202612140930（信号弱·重连中）\nSIM卡已停用"_s},
        {.name = "connected, with its storage", .connected = true, .vehicle = u"Leap"_s, .weak = true,
         .usbBridge = true, .expected = u"零跑 · …456789ABCDEF · 固件 202612140930 · U盘存储"_s},
        {.name = "connected with a SIM block message", .connected = true, .simBlock = u"流量已用完"_s,
         .expected = u"特斯拉 · …456789ABCDEF · 固件 202612140930\n流量已用完"_s},
        {.name = "no firmware yet, unknown vehicle", .connected = true, .firmware = std::nullopt,
         .vehicle = std::nullopt, .expected = u"未知车型 · …456789ABCDEF · 固件 连接中…"_s},
        {.name = "no firmware, not connected", .firmware = u""_s,
         .expected = u"特斯拉 · …456789ABCDEF · 固件 连接中…"_s},
        {.name = "a firmware that is no time stamp", .connected = true, .firmware = u"V1.2.3"_s,
         .expected = u"特斯拉 · …456789ABCDEF · 固件 V1.2.3"_s},
        {.name = "twelve characters shown whole", .connected = true, .uid = u"ABCDEF012345"_s,
         .expected = u"特斯拉 · ABCDEF012345 · 固件 202612140930"_s},
        {.name = "thirteen characters cut", .connected = true, .uid = u"ABCDEF0123456"_s,
         .expected = u"特斯拉 · …BCDEF0123456 · 固件 202612140930"_s},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        resetServices();
        inGrace(r.grace);
        // The signal and the SIM message are stored under the row's own uid, since the last two
        // rows use shorter numbers than the others.
        if (r.weak) weakSignal(r.uid);
        if (r.simBlock) HomeServerMaps::_simBlockMsgByUid.insert(r.uid, *r.simBlock);
        DeviceItem c = card(r.uid);
        c.isConnected = r.connected;
        c.isRegistered = true;
        c.mcuVersion = r.firmware;
        c.vehicleModel = r.vehicle;
        // Reports the USB disk as active and present, which adds the storage part to the line. The
        // other rows leave the mode unknown and so show none.
        if (r.usbBridge) {
            c.bridgeMode = u"usb"_s;
            c.bridgeModeKnown = true;
            c.usbStorageKnown = true;
            c.usbStoragePresent = true;
        }
        EXPECT_EQ(state._deviceSpecificInfo(c), r.expected);
    }
}

// The second argument tells whether the card counts as online. A notice for "any" passes in both
// cases, one for "online" or "offline" in its own, and the stored order is kept. Of a, b and c,
// the online view gives b and c and the offline view a and b.
TEST_F(DeviceCardTextTest, NoticesAreFilteredByTheCardsStateInTheirOrder) {
    HomeServerMaps::_serverNoticesByUid.insert(
        kUid, {DeviceNotice{.text = u"a"_s, .level = u"info"_s, .when = u"offline"_s},
               DeviceNotice{.text = u"b"_s, .level = u"warn"_s, .when = u"any"_s},
               DeviceNotice{.text = u"c"_s, .level = u"error"_s, .when = u"online"_s}});
    const auto texts = [](const QList<DeviceNotice> &list) {
        QStringList out;
        for (const DeviceNotice &n : list) out << n.text;
        return out;
    };
    EXPECT_EQ(texts(state._noticesFor(card(), true)), (QStringList{u"b"_s, u"c"_s}));
    EXPECT_EQ(texts(state._noticesFor(card(), false)), (QStringList{u"a"_s, u"b"_s}));
    // Notices belong to one uid, so a card with another number gets none.
    EXPECT_TRUE(state._noticesFor(card(u"FEDCBA9876543210FEDCBA9876543210"_s), true).isEmpty());
}

// The line needs three things at once: the app is to be notified, there is at least one new clip,
// and the text is not empty. Each failing row takes away one of them.
TEST_F(DeviceCardTextTest, TheSentryLineShowsNewClipsTheAppNotifiesAboutAndItsTapAsksToOpenThem) {
    struct Row {
        const char *name;
        bool notifyApp = true;
        qint64 newCount = 2;
        QString text = u"哨兵模式拍到 2 段新视频"_s;
        bool shown = true;
    };
    const std::vector<Row> rows{
        {.name = "new clips"},
        {.name = "the app is not notified", .notifyApp = false, .shown = false},
        {.name = "nothing new", .newCount = 0, .shown = false},
        {.name = "no text", .text = QString(), .shown = false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SentryState s;
        s.tab = u"cloud"_s;
        s.newCount = r.newCount;
        s.cardText = r.text;
        s.notifyApp = r.notifyApp;
        // The state is stored under the lower-case uid and looked up with an upper-case card, so
        // the letter case must not matter for finding it.
        SentryAlerts::replaceAll({{kUid.toLower(), s}});
        EXPECT_EQ(state._sentryCardLine(card()), r.shown ? std::optional<QString>(r.text) : std::nullopt);
    }
    SentryAlerts::replaceAll({});
    EXPECT_EQ(state._sentryCardLine(card()), std::nullopt);

    // The tap is checked with the case reversed: the state has the upper-case uid and the card the
    // lower-case one. The open request must carry the upper-case form and take its tab from the
    // stored state, with the key left empty.
    SentryState s;
    s.tab = u"cloud"_s;
    s.newCount = 1;
    s.cardText = u"新视频"_s;
    SentryAlerts::replaceAll({{kUid, s}});
    DeviceItem c = card();
    c.uid = kUid.toLower();  // a card made before numbers were normalised
    state._openSentryFromCard(c);
    EXPECT_EQ(SentryAlerts::openRequest(), (SentryOpenTarget{.uid = kUid, .key = QString(), .tab = u"cloud"_s}));
}

// The order consists of indexes into the device list, so three cards give 0, 1, 2 and an empty
// list gives an empty order.
TEST_F(DeviceCardTextTest, TheDisplayOrderIsTheCardOrderAndTheTextsFollowTheLanguage) {
    EXPECT_TRUE(state._deviceDisplayOrder().isEmpty());
    state._devices = {card(), DeviceItem::forBoundDevice(u"dev-002"_s, u"b"_s, u"FEDCBA9876543210FEDCBA9876543210"_s),
                      DeviceItem::forBoundDevice(u"dev-003"_s, u"c"_s, u"00000000000000000000000000000001"_s)};
    EXPECT_EQ(state._deviceDisplayOrder(), (QList<int>{0, 1, 2}));

    inGrace(false);
    DeviceItem c = card();
    // An unregistered card after the grace is known offline without any answer from the cloud,
    // which is what the offline texts below depend on.
    c.isRegistered = false;
    c.mcuVersion = u"V2"_s;
    c.diskWarn = u"tf"_s;
    // The card is not rebuilt after the language changes. Its texts are made at the moment of
    // asking, so the same object reads in English here and in traditional Chinese at the end.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(state._cardStateText(c), u"Device offline"_s);
    EXPECT_EQ(state._cardState(c), HomePageState::CardState::offline);
    EXPECT_EQ(state._deviceSpecificInfo(c), u"Unknown model · …456789ABCDEF · Firmware V2 (offline)"_s);
    EXPECT_EQ(state._storageAlertText(c),
              u"The TF card has read/write errors; recordings may be damaged. Please replace the TF card"_s);
    L10n::setLanguage(AppLanguage::zhHant);
    EXPECT_EQ(state._cardStateText(c), u"裝置離線"_s);
}

// A session whose reconnect succeeds one second after it was asked, on the
// application clock, and that counts what it was asked to publish. What the
// counters live in outlives the session, which a closing screen deletes.
struct SessionLog {
    int connects = 0;
    int published = 0;
    int bridgeCommands = 0;  // of `published`, the medium switches
};

// Always reports itself as unconnected, even after connect() has succeeded, so a medium switch has
// to go through a reconnect first. Success travels solely in the returned status, which means the
// screen must act on that and not ask the session again. The publish methods share one counter, so
// anything else sent over the session shows up there too.
class SlowReconnectSession final : public AppMqttSession {
public:
    explicit SlowReconnectSession(std::shared_ptr<SessionLog> log) : _log(std::move(log)) {}
    QString uid() const override { return kUid; }
    bool isConnected() const override { return false; }
    QCoro::Task<AppMqttStatus> connect() override {
        // The coroutine keeps its own reference to the log because the session may be deleted
        // while it sleeps. Nothing after the sleep may touch a member.
        std::shared_ptr<SessionLog> log = _log;
        ++log->connects;
        // Stays suspended until the test advances the fake clock by a full second, which gives the
        // test a window to close the screen or change the cards.
        co_await AppClock::sleep(1'000);
        // The status carries an mcuVersion but no pyVersion, so tests can tell a value that was
        // taken over from one that was kept.
        co_return AppMqttStatus{.connected = true, .message = u"已连接"_s, .mcuVersion = u"2.0.0"_s};
    }
    QCoro::Task<> disconnect(bool) override { co_return; }
    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool, QString) override { co_return sent(); }
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState) override { co_return sent(); }
    void resumePresence() override {}
    QCoro::Task<AppMqttCommandResult> publishFilelistCommand(qint64, QString, QString) override { co_return sent(); }
    QCoro::Task<AppMqttCommandResult> publishGetWifiCommand() override { co_return sent(); }
    QCoro::Task<AppMqttCommandResult> publishSetWifiCommand(bool, QString, QString) override { co_return sent(); }
    QCoro::Task<AppMqttCommandResult> publishBridgeModeCommand(AppBridgeMode) override {
        ++_log->bridgeCommands;
        co_return sent();
    }
    QCoro::Task<AppMqttCommandResult> publishDeviceCommand(OrderedJson) override { co_return sent(); }
    QCoro::Task<AppMqttCommandResult> publishUploadLogCommand() override { co_return sent(); }
    QCoro::Task<AppMqttCommandResult> publishP2pCommand(OrderedJson) override { co_return sent(); }
    bool clearPresenceKeys(const QStringList &) override { return true; }

private:
    // Reports success without fail, so a failed result in a test comes from the screen's decision
    // not to send and not from the session.
    AppMqttCommandResult sent() {
        ++_log->published;
        return AppMqttCommandResult{.ok = true, .message = u"sent"_s};
    }
    std::shared_ptr<SessionLog> _log;
};

// Lets a test start a command detached and poll for its result. The task is a by-value parameter
// and so lives in the coroutine frame, and the shared holder stays valid even if a failed
// assertion ends the test body first.
QCoro::Task<> keepResult(QCoro::Task<AppMqttCommandResult> task,
                         std::shared_ptr<std::optional<AppMqttCommandResult>> out) {
    *out = co_await std::move(task);
}

// The order is what counts: the command enters the reconnect, the screen closes, and then the
// reconnect succeeds. The command has to notice the closed screen after its wait, send nothing and
// leave the card's old versions in place.
TEST_F(DeviceCardTextTest, AReconnectThatSucceedsAfterTheScreenClosedIsNoSuccessAndSendsNothing) {
    auto log = std::make_shared<SessionLog>();
    state.initState();
    DeviceItem c = card();
    c.mcuVersion = u"1.0.0"_s;
    c.pyVersion = u"py-1"_s;
    state._devices = {c};
    // The screen takes over the session, so the test keeps no pointer to it and reads the counters
    // through the log.
    HomeDeviceCardsAccess::putSession(state, c.id, new SlowReconnectSession(log));

    auto out = std::make_shared<std::optional<AppMqttCommandResult>>();
    startDetached(keepResult(state._sendBridgeModeCommand(c.id, AppBridgeMode::usbDisk), out));
    // A detached task runs at once up to its first suspension, so the connect has been asked for
    // before startDetached returns and no event loop turn is needed.
    ASSERT_EQ(log->connects, 1);
    state.dispose();
    // Gives the event loop time to carry out what closing left pending before the clock wakes the
    // reconnect. The sleeping coroutine then resumes after the screen has let go of its session.
    pumpEvents(20);
    clock.advance(1'000);
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }));
    EXPECT_FALSE((*out)->ok);
    EXPECT_EQ((*out)->message, u"页面已关闭，未发送切换请求"_s);
    EXPECT_EQ(log->published, 0);
    EXPECT_EQ(state.card(c.id), c);
    EXPECT_TRUE(state._messages.isEmpty());
}

// A successful reconnect is not enough: afterwards the card must still exist and still have the
// very session that reconnected. Each row breaks this in another way during the one second of
// waiting, and the result is the same message as for a card without a session.
TEST_F(DeviceCardTextTest, ACardRemovedOrGivenAnotherSessionDuringTheReconnectGetsNoSwitch) {
    enum class Change { cardAndSessionGone, cardGoneSessionListed, sessionReplaced };
    struct Row {
        const char *name;
        Change change;
    };
    const std::vector<Row> rows{
        // The removal took the session out of the list; its disconnect keeps
        // the object alive a while longer.
        {"the card removed with its session", Change::cardAndSessionGone},
        {"the card removed, its session still listed", Change::cardGoneSessionListed},
        {"the card reconnected through a new session", Change::sessionReplaced},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto log = std::make_shared<SessionLog>();
        auto otherLog = std::make_shared<SessionLog>();
        // Each row gets its own screen, because the rows remove cards and sessions and close the
        // screen at the end. The fixture's screen merely lends its user session.
        HomePageState s{HomePage{.session = state.page().session}, HomeCollaborators::recording(journal)};
        s.initState();
        DeviceItem c = card();
        c.mcuVersion = u"1.0.0"_s;
        s._devices = {c};
        auto *slow = new SlowReconnectSession(log);
        HomeDeviceCardsAccess::putSession(s, c.id, slow);
        // Owns a session taken out of the screen's list until the row ends, so the object outlives
        // its removal and its reconnect can still finish.
        std::unique_ptr<AppMqttSession> released;

        auto out = std::make_shared<std::optional<AppMqttCommandResult>>();
        startDetached(keepResult(s._sendBridgeModeCommand(c.id, AppBridgeMode::usbDisk), out));
        ASSERT_EQ(log->connects, 1);
        switch (r.change) {
        case Change::cardAndSessionGone:
            released.reset(HomeDeviceCardsAccess::takeSession(s, c.id));
            s._devices.clear();
            break;
        case Change::cardGoneSessionListed:
            s._devices.clear();
            break;
        case Change::sessionReplaced:
            released.reset(HomeDeviceCardsAccess::takeSession(s, c.id));
            // The new session has its own log. This shows that the switch is not quietly sent
            // through the replacement either.
            HomeDeviceCardsAccess::putSession(s, c.id, new SlowReconnectSession(otherLog));
            break;
        }
        clock.advance(1'000);
        ASSERT_TRUE(waitUntil([&] { return out->has_value(); }));
        EXPECT_FALSE((*out)->ok);
        EXPECT_EQ((*out)->message, u"当前设备没有可用的 MQTT 会话。"_s);
        // Counts medium switches and not publishes in general, so other messages the screen might
        // send over a session do not affect the result.
        EXPECT_EQ(log->bridgeCommands, 0);
        EXPECT_EQ(otherLog->bridgeCommands, 0);
        EXPECT_TRUE(s._messages.isEmpty());
        // This is the one row whose card still exists. Its mcuVersion must still be 1.0.0; the
        // session's 2.0.0 would mean that the status of a replaced session was applied.
        if (r.change == Change::sessionReplaced) {
            EXPECT_EQ(s.card(c.id), c) << "the card is left as it was";
        }
        s.dispose();
        pumpEvents(20);
    }
}

// After the reconnect the status is applied to the card first and the switch is sent second. A
// version the status has replaces the old one, and one it lacks is kept: mcuVersion goes from
// 1.0.0 to 2.0.0 while pyVersion stays py-1.
TEST_F(DeviceCardTextTest, AReconnectBeforeTheSwitchTakesTheVersionsTheStatusHas) {
    auto log = std::make_shared<SessionLog>();
    state.initState();
    DeviceItem c = card();
    c.mcuVersion = u"1.0.0"_s;
    c.pyVersion = u"py-1"_s;
    state._devices = {c};
    HomeDeviceCardsAccess::putSession(state, c.id, new SlowReconnectSession(log));
    QStringList lines;
    // Records the status message at each change signal, so the comparison below fixes the order of
    // the two messages and also that no further change was signalled.
    QObject::connect(&state, &HomePageState::changed, &state,
                     [&] { lines << state._devices.front().cloudStatusMessage.value_or(QString()); });

    auto out = std::make_shared<std::optional<AppMqttCommandResult>>();
    startDetached(keepResult(state._sendBridgeModeCommand(c.id, AppBridgeMode::tfCard), out));
    clock.advance(1'000);
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }));
    EXPECT_TRUE((*out)->ok);
    EXPECT_EQ(log->published, 1);
    EXPECT_EQ(lines, (QStringList{u"MQTT 已重连"_s, u"已向 Broker 提交切换到TF 卡的请求，等待设备确认"_s}));
    const DeviceItem now = *state.card(c.id);
    // The flags come from the returned status, since this session keeps answering that it is
    // unconnected.
    EXPECT_TRUE(now.isConnected);
    EXPECT_TRUE(now.isRegistered);
    EXPECT_EQ(now.mcuVersion, u"2.0.0"_s);
    EXPECT_EQ(now.pyVersion, u"py-1"_s);
    // The card shows the requested medium as soon as the request is sent, before any confirmation
    // from a device.
    EXPECT_EQ(now.bridgeMode, u"tf"_s);
    EXPECT_EQ(state._messages.size(), 1);
    state.dispose();
    // The handshake the reconnect started ends at its next look.
    clock.advance(HomePageState::kHandshakeEveryMs);
    pumpEvents(20);
}

// ---- pull to refresh against the cloud stand-in --------------------------------------

const QString kDeviceCardsListPath = u"/api/app/device/list"_s;
const QString kDeviceCardsPhone = u"13800138000"_s;
const QString kUidOnline = u"FEDCBA9876543210FEDCBA9876543210"_s;

// Writes one journal line per sync with the uids joined by commas. It is a free coroutine with
// parameters by value because the collaborator's lambda merely forwards to it; a lambda that was
// itself the coroutine would depend on its captures outliving the call.
QCoro::Task<> noteCardsSync(std::shared_ptr<QStringList> journal, QList<AppDeviceBuildSnapshot> list) {
    QStringList uids;
    for (const AppDeviceBuildSnapshot &s : list) uids << s.uid;
    journal->append(u"cards.syncBoundDeviceCards "_s + uids.join(u","_s));
    co_return;
}

// The flag turns true after the awaited task has ended, so a test can tell a call still under way
// from a finished one.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

class PullRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_test::resetHomeServices();
        const QString token = home_test::addUserWithDevices(cloud.sim(), kDeviceCardsPhone,
                                                            {{kUid, u"Owner-pw1"_s}, {kUidOnline, u"Owner-pw2"_s}});
        session = home_test::signIn(token, kDeviceCardsPhone, {kUid, kUidOnline});

        HomeCollaborators collab = HomeCollaborators::recording(journal);
        collab.syncBoundDeviceCards = [j = journal](QList<AppDeviceBuildSnapshot> list) {
            return noteCardsSync(j, std::move(list));
        };
        state = std::make_unique<HomePageState>(HomePage{.session = *session}, collab);
        state->initState();
        // One card the cloud has, registered but not connected (a probe's
        // business), and one connected (none of it).
        offline = state->_addBoundDevice(kUid, u"车A"_s);
        online = state->_addBoundDevice(kUidOnline, u"车B"_s);
        // Sets the connection flags by hand, as no session exists behind either card. Both are
        // registered; they differ in isConnected, which decides whether a pull probes them.
        for (DeviceItem &d : state->_devices)
            d = d.copyWith({.isConnected = d.id == online, .isRegistered = true});
        // Clears what the setup logged, so the printed lines checked in a test come from the pull
        // itself.
        LogBuffer::resetForTests();
    }
    void TearDown() override {
        // The screen is closed first so that running probes stop at their next look. The object
        // itself is released after the loop has given them that chance, since they still refer to
        // it.
        state->dispose();
        // The probes end at their next look.
        for (int i = 0; i <= HomePageState::kOfflineProbeRounds; ++i) {
            clock.advance(HomePageState::kOfflineProbeEveryMs);
            pumpEvents(20);
        }
        state.reset();
        pumpEvents(20);
        home_test::resetHomeServicesAfterTest();
    }
    // Counts by prefix, because the journal also takes entries from the other recorded
    // collaborators.
    int syncs() const {
        int n = 0;
        for (const QString &line : *journal) n += line.startsWith(u"cards.syncBoundDeviceCards"_s) ? 1 : 0;
        return n;
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    QString offline;
    QString online;
};

TEST_F(PullRefreshTest, APullStartsTheProbesWithoutWaitingForThemAndAwaitsTheList) {
    // The delayed answer holds a window open in which the probe has started while the list is
    // still missing. Without it the checks for "not done" and zero syncs would race against the
    // reply.
    cloud.sim().addFault(kDeviceCardsListPath, cloudsim::Fault::delay(300));
    auto done = std::make_shared<bool>(false);
    startDetached(markDone(state->_pullRefresh(), done));

    // The probes are on their way before the list has come.
    EXPECT_TRUE(printed(u"[HOME] reprobe offline devices reason=pull"_s));
    EXPECT_TRUE(printed(u"[OFFLINE-PROBE] reprobe (pull) deviceId="_s + offline));
    // The connected card must not be probed, although it is registered like the other one.
    EXPECT_FALSE(printed(u"reprobe (pull) deviceId="_s + online));
    EXPECT_TRUE(state->_offlineProbeIds.contains(offline));
    EXPECT_FALSE(*done);
    EXPECT_EQ(syncs(), 0);

    ASSERT_TRUE(waitUntil([&] { return *done; }, 20'000));
    // Done means the list was fetched and applied...
    EXPECT_EQ(syncs(), 1) << journal->join(u'\n').toStdString();
    // What counts is that an answer was stored for both uids; its value does not matter here.
    EXPECT_TRUE(HomeServerMaps::_serverOnlineByUid.contains(kUid));
    EXPECT_TRUE(HomeServerMaps::_serverOnlineByUid.contains(kUidOnline));
    // ...while the probe, which looks again only after 3 s, runs on.
    EXPECT_TRUE(state->_offlineProbeIds.contains(offline));
    // The fake clock has not moved since the pull began, so the probe cannot have reached its next
    // look.
    EXPECT_FALSE(printed(u"[OFFLINE-PROBE] stop after"_s));
}

TEST_F(PullRefreshTest, APullWhoseListFailsLeavesTheCardsAsTheyWere) {
    cloud.sim().addFault(kDeviceCardsListPath, cloudsim::Fault::status(500, "{}").count(-1));
    // Gives the cloud an entry that would mark the device online. If the failed list were applied
    // after all, the comparison with the earlier cards or the empty map below would show it.
    cloud.sim().editDevice(kUid)->listEntry = QJsonObject{{u"online"_s, true}};
    const QList<DeviceItem> before = state->_devices;
    runTask(state->_pullRefresh(), 20'000);
    // The probe does not depend on the list: it starts even though the request fails.
    EXPECT_TRUE(printed(u"[OFFLINE-PROBE] reprobe (pull) deviceId="_s + offline));
    EXPECT_EQ(state->_devices, before);
    EXPECT_EQ(syncs(), 0);
    EXPECT_TRUE(HomeServerMaps::_serverOnlineByUid.isEmpty());
}

// ---- the storage commands against the broker and the device ------------------------

class DeviceCardCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
        home_test::useQuietPresenceWorker(presenceContext);
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        // Points the app's cloud calls at the simulated cloud of this world, and has to happen
        // before the sign-in that uses the world's token and phone.
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        session = home_test::signIn(world.token(), world.phone(), {world.uid()});
    }
    void TearDown() override {
        // The screen is created by startUp() and not by SetUp, so it may be missing when a test
        // ended early.
        if (state) state->dispose();
        pumpEvents(20);
        // Moves time on in steps with event loop turns between them, so that waits of the closed
        // screen can run out before the object is released.
        for (int i = 0; i < 4; ++i) {
            clock.advance(HomePageState::kOfflineProbeEveryMs);
            pumpEvents(20);
        }
        state.reset();
        pumpEvents(50);
        home_test::resetHomeServicesAfterTest();
    }

    // A started home screen whose one card is online; its card id.
    QString startUp() {
        HomePage page{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        state = std::make_unique<HomePageState>(page, HomeCollaborators::recording(journal));
        QObject::connect(state.get(), &HomePageState::changed, state.get(), [this] {
            if (state->_devices.isEmpty()) return;
            const DeviceItem &d = state->_devices.front();
            // A question mark means the mode is not known, and a dash means it is known to be
            // reported but without a value.
            const QString mode = d.bridgeModeKnown ? d.bridgeMode.value_or(u"-"_s) : u"?"_s;
            const QString line = mode + u" | "_s + d.cloudStatusMessage.value_or(QString());
            // Change signals that leave the text as it was add no entry, so the list holds
            // transitions and not signals.
            if (shown.isEmpty() || shown.back() != line) shown << line;
        });
        state->initState();
        state->onFirstFrame();
        EXPECT_TRUE(waitUntil([&] { return state->startedUp(); }, 20'000));
        // The function returns a value, so the fatal assertions of gtest cannot be used in it. An
        // empty id tells the caller that startup failed, which is why each test asserts on it
        // first.
        EXPECT_EQ(state->_devices.size(), 1);
        if (state->_devices.isEmpty()) return {};
        const QString c = state->_devices.front().id;
        EXPECT_TRUE(waitUntil([&] { return state->card(c)->isConnected; }, 20'000))
            << printedLines().join(u'\n').toStdString();
        // Lets events that trail the connection settle before a test notes its starting sequence
        // number and message count.
        pumpEvents(20);
        return c;
    }

    // The command the device received after `fromSeq`, by its "cmd".
    std::optional<devicesim::ReceivedMessage> received(const QString &cmd, quint64 fromSeq, int timeoutMs = 5000) {
        // The sequence number leaves out commands that arrived before the caller's mark. Nothing
        // within the timeout gives an empty result, which a test can also use with a short timeout
        // to check that a command did not arrive.
        return world.device().waitFor(
            [&](const devicesim::ReceivedMessage &m) {
                return m.kind() == u"cmd"_s && m.json().value(u"cmd"_s).toString() == cmd;
            },
            timeoutMs, fromSeq);
    }

    static QCoro::Task<> keep(QCoro::Task<AppMqttCommandResult> task,
                              std::shared_ptr<std::optional<AppMqttCommandResult>> out) {
        *out = co_await std::move(task);
    }

    // The session's own tries against a broker that refuses: 500 ms and
    // 1.5 s apart on the application clock.
    void passRefusedTries() {
        // The wait for the logged retry and the short pump let the session reach its sleep before
        // the clock moves. If the clock advanced first, the sleep would begin afterwards and wait
        // for time that never passes. The counts are exact, so the log must be cleared before the
        // command starts.
        ASSERT_TRUE(waitUntil([&] { return printedCount(u"[MQTT-IO] step3 retry attempt="_s) == 1; }, 20'000));
        pumpEvents(10);
        clock.advance(500);
        ASSERT_TRUE(waitUntil([&] { return printedCount(u"[MQTT-IO] step3 retry attempt="_s) == 2; }, 20'000));
        pumpEvents(10);
        clock.advance(1'500);
    }

    FakeClock clock;
    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
    std::unique_ptr<HomePageState> state;
    // "<bridgeMode> | <status line>" of the card each time it changed ("?"
    // for a mode not known). The device answers a switch with a status report
    // that rewrites the card soon after, so what the command wrote is looked
    // for here rather than on the card at the end.
    QStringList shown;
};

TEST_F(DeviceCardCommandTest, TheMediumAndBackupCommandsReachTheDeviceAtTheirQosAndTheCardShowsTheRequest) {
    const QString c = startUp();
    ASSERT_FALSE(c.isEmpty());

    // The word is used both in the payload sent to the device and as the card's bridgeMode, while
    // the label appears in the status message.
    struct Medium {
        AppBridgeMode mode;
        QString word;
        QString label;
    };
    for (const Medium &m : {Medium{AppBridgeMode::usbDisk, u"usb"_s, u"U盘"_s},
                            Medium{AppBridgeMode::tfCard, u"tf"_s, u"TF 卡"_s}}) {
        SCOPED_TRACE(m.word.toStdString());
        // Marks the device's last message, so the second switch cannot be satisfied by the command
        // of the first.
        const quint64 from = world.device().lastSeq();
        const qsizetype messages = state->_messages.size();
        shown.clear();
        const AppMqttCommandResult r = runTask(state->_sendBridgeModeCommand(c, m.mode));
        EXPECT_TRUE(r.ok) << r.message.toStdString();
        const std::optional<devicesim::ReceivedMessage> got = received(u"set_usb_bridge"_s, from);
        ASSERT_TRUE(got);
        // The two commands differ in delivery: a medium switch goes out at QoS 0 and a backup
        // switch at QoS 1.
        EXPECT_EQ(got->qos, 0);
        // Compares the raw text and not the parsed object, which fixes the field order with cmd
        // first. Just the beginning is compared, so further fields may follow.
        EXPECT_TRUE(got->payload.startsWith("{\"cmd\":\"set_usb_bridge\",\"mode\":\"" + m.word.toLatin1() + "\""))
            << got->payload.toStdString();
        // A medium switch adds one message, placed at the front of the list. The backup command
        // further down must leave the count unchanged.
        EXPECT_EQ(state->_messages.size(), messages + 1);
        EXPECT_EQ(state->_messages.front().cardId, c);
        EXPECT_TRUE(shown.contains(m.word + u" | 已向 Broker 提交切换到"_s + m.label + u"的请求，等待设备确认"_s))
            << shown.join(u'\n').toStdString();
    }

    for (const bool enable : {false, true}) {
        SCOPED_TRACE(enable);
        const quint64 from = world.device().lastSeq();
        const qsizetype messages = state->_messages.size();
        const AppMqttCommandResult r = runTask(state->_sendBackupCommand(c, enable));
        EXPECT_TRUE(r.ok) << r.message.toStdString();
        const std::optional<devicesim::ReceivedMessage> got = received(u"set_backup"_s, from);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->qos, 1);
        EXPECT_TRUE(got->payload.startsWith(enable ? "{\"cmd\":\"set_backup\",\"enable\":true"
                                                   : "{\"cmd\":\"set_backup\",\"enable\":false"))
            << got->payload.toStdString();
        EXPECT_EQ(state->_messages.size(), messages);
    }

    // Without a session for the card nothing goes out.
    EXPECT_EQ(runTask(state->_sendBridgeModeCommand(u"dev-999"_s, AppBridgeMode::tfCard)).message,
              u"当前设备没有可用的 MQTT 会话。"_s);
    const AppMqttCommandResult none = runTask(state->_sendBackupCommand(u"dev-999"_s, true));
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, u"设备离线，请等设备上线后再设置。"_s);
}

// The two commands treat a dropped session differently. A backup switch refuses at once, while a
// medium switch reconnects the existing session, updates the card, starts the status handshake and
// then sends.
TEST_F(DeviceCardCommandTest, AMediumSwitchOnADroppedSessionReconnectsFirstAndHandshakes) {
    const QString c = startUp();
    ASSERT_FALSE(c.isEmpty());
    AppMqttSession *mqtt = state->session(c);
    runTask(mqtt->disconnect(false));
    ASSERT_FALSE(mqtt->isConnected());
    // A backup switch waits for the device to be reachable.
    const AppMqttCommandResult backup = runTask(state->_sendBackupCommand(c, true));
    EXPECT_FALSE(backup.ok);
    EXPECT_EQ(backup.message, u"设备离线，请等设备上线后再设置。"_s);

    // Removes the handshake line logged during startup, so the check at the end can be met by the
    // reconnect alone.
    LogBuffer::resetForTests();
    shown.clear();
    const quint64 from = world.device().lastSeq();
    const AppMqttCommandResult r = runTask(state->_sendBridgeModeCommand(c, AppBridgeMode::usbDisk), 20'000);
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(mqtt->isConnected());
    ASSERT_TRUE(received(u"set_usb_bridge"_s, from));
    // Gives the position of the first matching entry, or -1 if there is none, so a missing entry
    // can be told apart from one at position 0.
    const auto at = [&](const std::function<bool(const QString &)> &match) {
        for (int i = 0; i < shown.size(); ++i)
            if (match(shown[i])) return i;
        return -1;
    };
    // Matches the end of the entry because the mode in front of it is still whatever the device
    // last reported. The request entry has to start with usb, since sending the switch sets the
    // mode on the card.
    const int reconnected = at([](const QString &l) { return l.endsWith(u" | MQTT 已重连"_s); });
    const int requested = at([](const QString &l) { return l == u"usb | 已向 Broker 提交切换到U盘的请求，等待设备确认"_s; });
    EXPECT_TRUE(reconnected >= 0 && reconnected < requested) << shown.join(u'\n').toStdString();
    EXPECT_TRUE(printed(u"[HOME] status handshake send deviceId="_s + c)) << printedLines().join(u'\n').toStdString();
}

// The result message is a fixed introduction followed by the card's own status message, so the
// caller and the card tell of the same failure. Neither the handshake nor the switch may follow a
// failed reconnect.
TEST_F(DeviceCardCommandTest, AFailedReconnectLeavesTheStatusMessageOnTheCardAndSendsNothing) {
    const QString c = startUp();
    ASSERT_FALSE(c.isEmpty());
    AppMqttSession *mqtt = state->session(c);
    world.broker().stop();
    // The command must meet a session that already knows it is disconnected; otherwise it would
    // try to send directly and not take the reconnect path.
    ASSERT_TRUE(waitUntil([&] { return !mqtt->isConnected(); }, 20'000));
    LogBuffer::resetForTests();
    const qsizetype messages = state->_messages.size();

    auto out = std::make_shared<std::optional<AppMqttCommandResult>>();
    startDetached(keep(state->_sendBridgeModeCommand(c, AppBridgeMode::usbDisk), out));
    // Assertions inside the helper end just the helper. This wrapper ends the test as well, so it
    // does not go on to wait for a result that cannot come.
    ASSERT_NO_FATAL_FAILURE(passRefusedTries());
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }, 20'000)) << printedLines().join(u'\n').toStdString();

    const AppMqttCommandResult &r = **out;
    EXPECT_FALSE(r.ok);
    const std::optional<DeviceItem> card = state->card(c);
    ASSERT_TRUE(card);
    const QString status = card->cloudStatusMessage.value_or(QString());
    EXPECT_TRUE(status.startsWith(u"连接失败("_s)) << status.toStdString();
    EXPECT_EQ(r.message, u"Broker 当前未连接，重连失败: "_s + status);
    EXPECT_FALSE(card->isConnected);
    // A failed reconnect leaves the card unregistered as well as unconnected.
    EXPECT_FALSE(card->isRegistered);
    EXPECT_FALSE(shown.join(u'\n').contains(u"已向 Broker 提交切换"_s)) << shown.join(u'\n').toStdString();
    EXPECT_EQ(state->_messages.size(), messages);
    EXPECT_FALSE(printed(u"[HOME] status handshake send deviceId="_s + c));
    EXPECT_FALSE(printed(u"set_usb_bridge"_s));
}

// The same closing during a reconnect as with the slow session above, but with a real session
// whose connect runs against the broker and may still succeed after the screen is gone.
TEST_F(DeviceCardCommandTest, AScreenClosedWhileTheSessionReconnectsReportsThatNothingWasSent) {
    const QString c = startUp();
    ASSERT_FALSE(c.isEmpty());
    AppMqttSession *mqtt = state->session(c);
    runTask(mqtt->disconnect(false));
    const quint64 from = world.device().lastSeq();
    const qsizetype messages = state->_messages.size();

    auto out = std::make_shared<std::optional<AppMqttCommandResult>>();
    startDetached(keep(state->_sendBridgeModeCommand(c, AppBridgeMode::usbDisk), out));
    // Closes the screen while the command is suspended in its reconnect, with no event loop turn
    // in between, so the connect cannot have finished yet.
    state->dispose();
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }, 20'000)) << printedLines().join(u'\n').toStdString();

    EXPECT_FALSE((*out)->ok);
    EXPECT_EQ((*out)->message, u"页面已关闭，未发送切换请求"_s);
    // A short wait is enough to check absence; it runs its full 300 ms when the test passes.
    EXPECT_FALSE(received(u"set_usb_bridge"_s, from, 300));
    EXPECT_EQ(state->_messages.size(), messages);
    EXPECT_FALSE(shown.join(u'\n').contains(u"已向 Broker 提交切换"_s)) << shown.join(u'\n').toStdString();
    // The message also needs an English entry in the translation table, and the lookup uses the
    // Chinese text as its key.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(tr(u"页面已关闭，未发送切换请求"_s), u"The page was closed; the switch request was not sent"_s);
}

}  // namespace

// The hotspot link's readiness, its kept pair codes and remembered devices,
// and the pairing handshake, against the device's hotspot stand-in on
// loopback while the interface list reports an address on the hotspot.
#include "cloud/app_auth_api.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "models/app_settings_store.h"
#include "platform/secret_store.h"
#include "hotspot_server.h"
#include "support/fake_clock.h"
#include "support/held_call.h"
#include "support/hotspot_subnet.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTimer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// The tests also pass this number in lower case or with a space in front and expect this trimmed
// upper-case form back. It is part of the text behind the digests in LocalPairAnswer, so a new
// value needs new digests.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// Also 32 hex digits, so that it counts as a well-formed number of another device. Its last eight,
// 76543210, appear literally in the messages that PairingBranches expects.
const QString kOther = u"FEDCBA9876543210FEDCBA9876543210"_s;
// Eight characters long, as a pairing reply's code has to be: PairingBranches sees codes of 7 and
// of 9 refused.
const QString kCode = u"PAIRCD01"_s;
// Written out as 4242 in the digests' input and in the expected log line, so those change together
// with it.
const qint64 kSid = 4242;

QString key(const char *k) { return QString::fromLatin1(k); }

// The link keeps its state behind static functions, so it outlives each test object; both SetUp
// and TearDown clear it. Requests go to a server on loopback, while the link's idea of being on
// the hotspot comes from the interface list that subnet controls. The two can therefore be changed
// separately.
class LocalDeviceLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        LocalDeviceLink::resetForTests();
        QString error;
        // Port 0 leaves the choice of a free port to the system, so the number is known only once
        // the server runs. That is why the start comes before the port is written to the
        // preferences.
        ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
        hotspot.info().uid = kUid;
        // Host and port are overridden, but the subnet setting is not: the link still looks for a
        // 192.168.4.x address before it sends anything to 127.0.0.1.
        Prefs::setString(key(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
        Prefs::setInt(key(LocalDeviceLink::kHotspotPortKey), hotspot.port());
    }
    void TearDown() override {
        hotspot.stop();
        LocalDeviceLink::resetForTests();
        // The signed-in account is static as well; a test that signs in would otherwise hand its
        // account to the next one.
        AppAuthApi::setCurrent(std::nullopt);
        LogBuffer::resetForTests();
    }

    // The tests compare this count before and after a call to tell an answer given from memory
    // from one that needed the device.
    int infoRequests() const { return int(hotspot.journal(u"/api/info"_s).size()); }
    // Reads the file itself rather than going through Prefs. A file that cannot be opened gives an
    // empty string, in which nothing is ever found, so a check that something is absent needs a
    // second check that something is present.
    QString prefsText() const {
        QFile f(home.settingsFile());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QString allPrinted() const { return printedLines().join(u'\n'); }

    // Members are built in this order and destroyed in reverse, so the temporary home is there
    // before the clock, the subnet and the server, and goes last.
    TempHome home;
    FakeClock clock;
    HotspotSubnet subnet;
    devicesim::HotspotServer hotspot;
};

// The number is taken by value because a coroutine keeps its parameters in its own frame; a
// reference could outlive the caller's string across a suspension. QCoro tasks begin to run when
// called, so the first call is already under way when the second is made.
QCoro::Task<QList<bool>> readyTwice(QString uid) {
    // Both start before either finishes: they share one probe.
    QCoro::Task<bool> a = LocalDeviceLink::ready(uid);
    QCoro::Task<bool> b = LocalDeviceLink::ready(uid);
    QList<bool> out;
    out.append(co_await std::move(a));
    out.append(co_await std::move(b));
    co_return out;
}

// The outer optional says whether the look-up has finished, the inner one is its answer, so "still
// waiting" and "no hotspot address" stay apart. The caller's variable must live until the
// coroutine ends.
QCoro::Task<> lookUpInto(std::optional<std::optional<QString>> *found) {
    *found = co_await LocalDeviceLink::hotspotAddress();
}

}  // namespace

TEST_F(LocalDeviceLinkTest, TheHotspotAddressIsTheFirstOneInTheSubnet) {
    EXPECT_EQ(runTask(LocalDeviceLink::hotspotAddress()), std::optional<QString>(u"192.168.4.2"_s));
    subnet.set(std::nullopt);
    EXPECT_EQ(runTask(LocalDeviceLink::hotspotAddress()), std::nullopt);
    // The subnet is a setting beside the host and port.
    Prefs::setString(key(LocalDeviceLink::kHotspotSubnetKey), u"10.0.0."_s);
    EXPECT_EQ(runTask(LocalDeviceLink::hotspotAddress()), std::optional<QString>(u"10.0.0.5"_s));
}

// Listing the interfaces can hang for seconds on some systems: the look-up
// waits for it with the event loop turning.
TEST_F(LocalDeviceLinkTest, TheLookUpLetsTheEventLoopTurnWhileTheSystemLists) {
    // The lister below blocks in hold() until release() is called, which stands for a system that
    // is slow to list its interfaces.
    HeldCall call;
    NetInterfaces::setListerForTests([hold = call.holder()] {
        hold();
        return QList<NetInterface>{
            NetInterface{u"wlan0"_s, NetInterfaceKind::wifi, {QHostAddress(u"192.168.4.9"_s)}}};
    });
    std::optional<std::optional<QString>> found;
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Only ticks during the blocked listing count. Those before the lister was entered or
        // after the answer came would prove nothing about the wait.
        if (call.held() && !found) ++ticks;
    });
    tick.start(1);

    startDetached(lookUpInto(&found));
    // Were the lister to run on the event loop's thread, the timer could not fire while it blocks,
    // ticks would stay at 0 and this wait would run out.
    ASSERT_TRUE(waitUntil([&] { return ticks >= 3; })) << "the event loop stood still while the interfaces were listed";
    EXPECT_FALSE(found);
    call.release();
    ASSERT_TRUE(waitUntil([&] { return found.has_value(); }));
    EXPECT_EQ(*found, std::optional<QString>(u"192.168.4.9"_s));
    // The lister set above refers to the held call, a local of this test, and was installed
    // through a static function. Putting the subnet's own back keeps later look-ups away from it.
    subnet.install();
}

// One running story: every step starts from the link state the one before left, and the request
// count goes 0, 1, 1, 2, 3, 3, 3, 4. A step moved or added shifts all the counts after it.
TEST_F(LocalDeviceLinkTest, ReadinessAsksTheDeviceOnlyWhenItMust) {
    // Without a code, ready() would be false even after a good probe, and the steps below could
    // not tell the reasons for a false apart.
    LocalDeviceLink::notePairCode(kUid, kCode);

    // Off the hotspot: false without a request.
    subnet.set(std::nullopt);
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 0);

    // On it: concurrent callers share one probe, which confirms the link.
    subnet.set(u"192.168.4.2"_s);
    EXPECT_EQ(runTask(readyTwice(kUid)), (QList<bool>{true, true}));
    EXPECT_EQ(infoRequests(), 1);
    EXPECT_TRUE(printed(u"[LOCAL] 热点直连就绪 uid="_s + kUid + u" 本机=192.168.4.2 vehicle=tesla"_s)) << allPrinted().toStdString();

    // A confirmed link on the same address: true without a request.
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(u" "_s + kUid.toLower())));
    EXPECT_EQ(infoRequests(), 1);
    // Another device is not that link: the probe finds ours.
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kOther)));
    EXPECT_EQ(infoRequests(), 2);

    // A new address on the hotspot asks again.
    subnet.set(u"192.168.4.7"_s);
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 3);

    // Leaving the hotspot drops the active link with its line.
    subnet.set(std::nullopt);
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::nullopt);
    EXPECT_TRUE(printed(u"[LOCAL] 本机已不在热点网段,走云端"_s));
    EXPECT_EQ(infoRequests(), 3);

    // A failure opens a 5 s window without requests.
    subnet.set(u"192.168.4.2"_s);
    LocalDeviceLink::noteFailure(kUid, u"file 503"_s);
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    // The edge of the window: at kFailureBackoffMs - 1 after the failure it is still closed, and
    // the one millisecond more added below opens it. Only then does the count go from 3 to 4.
    clock.advance(LocalDeviceLink::kFailureBackoffMs - 1);
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 3);
    clock.advance(1);
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 4);
}

// A request's success names the device but no address: it confirms no link
// by itself. Only a probe on the address this computer has now does, so after
// a switch of hotspots the old device's pair code does not go to whatever
// device answers there.
TEST_F(LocalDeviceLinkTest, ASuccessWithoutAnAddressConfirmsNoLink) {
    LocalDeviceLink::notePairCode(kUid, kCode);

    // A success before any probe: the device is asked.
    LocalDeviceLink::noteSuccess(kUid);
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 1);
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 1);

    // A failure, then a success: the back-off holds without a request.
    LocalDeviceLink::noteFailure(kUid, u"file 503"_s);
    LocalDeviceLink::noteSuccess(kUid);
    // The active device and the back-off are kept apart: the success names the device active
    // again, but it does not end the window that the failure opened, so ready() stays false.
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::optional<QString>(kUid));
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 1);

    // This computer moves to another device's hotspot: the probe finds that
    // device, which is not ours.
    subnet.set(u"192.168.4.9"_s);
    hotspot.info().uid = kOther;
    // The window from the failure above has to be over first. Otherwise ready() would be false
    // without asking, and the test would not show that the probe met the wrong device; the count
    // of 2 confirms that it did.
    clock.advance(LocalDeviceLink::kFailureBackoffMs);
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 2);

    // Back on our device's hotspot after the back-off, a probe confirms the
    // link, which then holds without requests.
    hotspot.info().uid = kUid;
    // Finding the wrong device began a back-off too, so the clock moves on once more before the
    // device is asked again.
    clock.advance(LocalDeviceLink::kFailureBackoffMs);
    LocalDeviceLink::noteSuccess(kUid);
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 3);
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 3);
}

TEST_F(LocalDeviceLinkTest, ADeviceWithoutACodeRestsForTheBackOff) {
    // The probe reaches the device, hence one request, but without a pair code the link is of no
    // use: the answer is false, the device is marked for pairing, and the second call falls into
    // the back-off.
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_TRUE(LocalDeviceLink::needsPairing(kUid));
    EXPECT_EQ(infoRequests(), 1);
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), 1);
}

TEST_F(LocalDeviceLinkTest, AClaimedNumberMustBe32HexDigits) {
    LocalDeviceLink::notePairCode(u"XYZ"_s, kCode);
    // Makes a device active beforehand, so that the empty activeUid() further down shows that the
    // probe with the malformed number dropped the link.
    LocalDeviceLink::noteSuccess(kUid);
    hotspot.info().uid = u"xyz"_s;
    EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::nullopt);
    // The log has "?" in the number's place: what the device claimed is not repeated there.
    EXPECT_TRUE(printed(u"[LOCAL] 本地链路作废 uid=? 原因=info uid 不是 32 位十六进制"_s)) << allPrinted().toStdString();
    EXPECT_FALSE(LocalDeviceLink::needsPairing(u"XYZ"_s));
    EXPECT_EQ(runTask(LocalDeviceLink::fetchInfo()), std::nullopt);
    EXPECT_EQ(AppSettingsStore::vehicleForUid(u"XYZ"_s), std::nullopt);

    // A claimed number is trimmed and put in upper case before its 32 digits are judged, and the
    // vehicle is trimmed and put in lower case: " Li " is stored as "li".
    hotspot.info().uid = u" "_s + kUid.toLower();
    hotspot.info().vehicle = u" Li "_s;
    const std::optional<LocalDeviceInfo> info = runTask(LocalDeviceLink::fetchInfo());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->uid, kUid);
    EXPECT_EQ(AppSettingsStore::vehicleForUid(kUid), std::optional<QString>(u"li"_s));
    // fetchInfo changes no link state and remembers nothing.
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::nullopt);
    EXPECT_TRUE(LocalDeviceLink::localDevices().isEmpty());

    // Off the hotspot fetchInfo gives up before it sends anything, so the count has to stay where
    // it was.
    subnet.set(std::nullopt);
    const int before = infoRequests();
    EXPECT_EQ(runTask(LocalDeviceLink::fetchInfo()), std::nullopt);
    EXPECT_EQ(infoRequests(), before);
}

TEST_F(LocalDeviceLinkTest, PairCodesAreKeptAsSecretsAndRestored) {
    LocalDeviceLink::notePairCode(u" "_s + kUid.toLower(), u" "_s + kCode + u" "_s);
    EXPECT_TRUE(printed(u"[LOCAL] 配对码收到 uid="_s + kUid));
    LogBuffer::resetForTests();
    LocalDeviceLink::notePairCode(kUid, kCode);  // the same code: nothing logged
    EXPECT_FALSE(printed(u"[LOCAL] 配对码"_s));
    LocalDeviceLink::notePairCode(kOther, QString());  // none held: nothing happens
    EXPECT_FALSE(printed(u"[LOCAL] 配对码"_s));
    LocalDeviceLink::notePairCode(kOther, u"OTHERC02"_s);
    runTask(LocalDeviceLink::rememberLocalDevice(kUid, u" Tesla "_s));
    // Remembered second, so it comes first after the restart: the list runs from the newest entry
    // to the oldest. An empty vehicle does not keep a device off it.
    runTask(LocalDeviceLink::rememberLocalDevice(kOther, QString()));
    // An entry under the local_token. prefix is expected to be gone after load(), and its value
    // "old" must not take the place of the code held for the same device.
    Prefs::setString(u"local_token."_s + kUid, u"old"_s);
    Prefs::setString(u"app.secret_backend.local_pair.BROKEN"_s, u"nowhere"_s);  // cannot be read

    // What another start of the program finds.
    LocalDeviceLink::resetForTests();
    LogBuffer::resetForTests();
    Prefs::reopen();
    runTask(LocalDeviceLink::load());
    runTask(LocalDeviceLink::load());  // once per process
    EXPECT_EQ(LocalDeviceLink::headers(kUid), (QMap<QString, QString>{{u"X-Local-Token"_s, kCode}}));
    EXPECT_TRUE(LocalDeviceLink::hasToken(kOther));
    EXPECT_FALSE(LocalDeviceLink::hasToken(u"BROKEN"_s));
    // The count of 2 covers kUid and kOther but not the entry that cannot be read. That the line
    // appears once shows that the second load() did nothing.
    EXPECT_EQ(printedCount(u"[LOCAL] 恢复配对码 2 台"_s), 1) << allPrinted().toStdString();
    EXPECT_FALSE(Prefs::contains(u"local_token."_s + kUid));
    // The unreadable one is left for a later start.
    EXPECT_TRUE(Prefs::contains(u"app.secret_backend.local_pair.BROKEN"_s));
    ASSERT_EQ(LocalDeviceLink::localDevices().size(), 2);
    EXPECT_EQ(LocalDeviceLink::localDevices()[0].uid, kOther);
    EXPECT_EQ(LocalDeviceLink::localDevices()[1].vehicle, u"tesla"_s);
    // The time is kept in whole seconds, while the clock gives milliseconds.
    EXPECT_EQ(LocalDeviceLink::localDevices()[1].at, clock.wallMs() / 1000);

    // The code is neither in the preferences file nor in any printed line,
    // even where a line carries it.
    EXPECT_FALSE(prefsText().contains(kCode));
    EXPECT_TRUE(prefsText().contains(u"local_devices_v1"_s));
    // The code is put into a line on purpose, so its absence from the output shows that printing
    // takes it out, not merely that nobody printed it.
    appPrint(u"[TEST] live "_s + LocalDeviceLink::liveUri(kUid).toString() + u" code "_s + kCode);
    EXPECT_FALSE(allPrinted().contains(kCode)) << allPrinted().toStdString();

    // Sign-out: every pair code goes, the remembered devices stay.
    runTask(LocalDeviceLink::clearAll());
    for (const QString &k : Prefs::keys()) EXPECT_FALSE(k.contains(u"local_pair."_s) && !k.endsWith(u"BROKEN"_s)) << k.toStdString();
    EXPECT_EQ(SecretStore::read(u"local_pair."_s + kUid), std::nullopt);
    EXPECT_TRUE(Prefs::contains(key(LocalDeviceLink::kLocalDevicesKey)));
    EXPECT_FALSE(LocalDeviceLink::hasToken(kUid));
}

TEST_F(LocalDeviceLinkTest, RememberedDevicesSkipWhatIsNotAnEntry) {
    Prefs::setString(key(LocalDeviceLink::kLocalDevicesKey),
                     uR"([{"uid":" abc ","vehicle":"leap","at":12.7},7,{"vehicle":"li"},{"uid":"def"}])"_s);
    runTask(LocalDeviceLink::load());
    const QList<LocalDeviceEntry> list = LocalDeviceLink::localDevices();
    // Traced through: " abc " becomes "ABC" and 12.7 is cut to 12; the bare 7 and the object
    // without a uid are skipped; "def" has neither vehicle nor time and gets an empty string and
    // 0. Numbers are not held to 32 digits here.
    EXPECT_EQ(list, (QList<LocalDeviceEntry>{{u"ABC"_s, u"leap"_s, 12}, {u"DEF"_s, QString(), 0}}));

    // load() works once per process, so without this the second text would not be read at all.
    LocalDeviceLink::resetForTests();
    Prefs::setString(key(LocalDeviceLink::kLocalDevicesKey), u"not json"_s);
    runTask(LocalDeviceLink::load());
    EXPECT_TRUE(LocalDeviceLink::localDevices().isEmpty());

    LocalDeviceLink::notePairCode(kUid, kCode);
    runTask(LocalDeviceLink::rememberLocalDevice(kUid, u"li"_s));
    // Forgetting a device also drops its pair code, and the saved list becomes an empty array
    // instead of its key being removed.
    runTask(LocalDeviceLink::forgetLocalDevice(kUid));
    EXPECT_TRUE(LocalDeviceLink::localDevices().isEmpty());
    EXPECT_FALSE(LocalDeviceLink::hasToken(kUid));
    EXPECT_EQ(Prefs::getString(key(LocalDeviceLink::kLocalDevicesKey)), std::optional<QString>(u"[]"_s));
}

TEST_F(LocalDeviceLinkTest, ARefusedCodeMarksTheDeviceAndStaysUntilReplaced) {
    LocalDeviceLink::notePairCode(kUid, kCode);
    LocalDeviceLink::noteSuccess(kUid);
    // The status in the reason matters: a 403 means the device refused the code, so the link is
    // dropped and the device marked for pairing. The code itself is kept, and a new one lifts the
    // mark.
    LocalDeviceLink::noteFailure(kUid, u"file 403"_s);
    EXPECT_TRUE(LocalDeviceLink::needsPairing(kUid));
    EXPECT_TRUE(LocalDeviceLink::hasToken(kUid));
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::nullopt);
    LocalDeviceLink::notePairCode(kUid, u"NEWCODE1"_s);
    EXPECT_FALSE(LocalDeviceLink::needsPairing(kUid));
    EXPECT_TRUE(printed(u"[LOCAL] 配对码更新 uid="_s + kUid));
}

TEST(LocalPairAnswer, MatchesOpenSslAndTheDevice) {
    struct Case {
        const char *account;
        const char *password;
        const char *digest;  // printf '%s' 'UID|a1b2c3d4|4242|ACCOUNT' | openssl dgst -sha256 -hmac 'ABCDEF'
    };
    // The digest is an HMAC-SHA256 over number, nonce, sid and account joined by bars, keyed with
    // the trimmed, upper-case password. With no account the text still ends in its bar, as in
    // "...|a1b2c3d4|4242|".
    const QList<Case> cases{
        {"13812345678", "ABCDEF", "b6e8f8dfe0e3787bf221d1335292abc9bfc83b3f1e22796bb17c344681924d3a"},
        {"", "ABCDEF", "70f59a50ac959e062fcd1f90d6cc0ccbfd8128b36dc56cdc74694b9686d9cb4e"},
        // Typed in lower case and with spaces: the same key.
        {"", " abcdef ", "70f59a50ac959e062fcd1f90d6cc0ccbfd8128b36dc56cdc74694b9686d9cb4e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        const QString account = QString::fromLatin1(c.account);
        const QString answer =
            LocalDeviceLink::pairAnswer(kUid.toLower(), u"a1b2c3d4"_s, kSid, account, QString::fromLatin1(c.password));
        EXPECT_EQ(answer, QString::fromLatin1(c.digest));
        EXPECT_EQ(devicesim::HotspotServer::expectedAnswer(kUid, u"a1b2c3d4"_s, u"4242"_s, account,
                                                           QString::fromLatin1(c.password)),
                  answer);
    }
}

TEST_F(LocalDeviceLinkTest, PairingEarnsTheDevicesCode) {
    AppAuthApi::setCurrent(AppUserSession(u"tok-1234"_s, u" 13812345678 "_s, {}, {}, {}, {}));
    hotspot.setOwnerAccount(u"13812345678"_s);
    const QString account = LocalDeviceLink::_accountForPairing();
    EXPECT_EQ(account, u"13812345678"_s);

    // Lower-case number and padded lower-case password on purpose: both must be normalised before
    // the answer is computed, or the device would refuse it.
    const LocalPairResult result = runTask(LocalDeviceLink::pair(kUid.toLower(), u" abcdef "_s, kSid, account));
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    // Says that the device still has its initial password; after the change further down a new
    // pairing reports false.
    EXPECT_TRUE(result.pwdef);
    ASSERT_EQ(hotspot.issuedCodes().size(), 1);
    const QString code = hotspot.issuedCodes()[0];
    EXPECT_EQ(LocalDeviceLink::headers(kUid).value(u"X-Local-Token"_s), code);
    EXPECT_EQ(SecretStore::read(u"local_pair."_s + kUid), std::optional<QString>(code));
    EXPECT_TRUE(LocalDeviceLink::isActive(kUid));

    // The answer went out in the documented form, and no secret was printed.
    const QList<devicesim::HotspotRequest> answers = hotspot.journal(u"/api/pair"_s);
    ASSERT_EQ(answers.size(), 1);
    QStringList names;
    for (const auto &q : answers[0].query) names << q.first;
    EXPECT_EQ(names, (QStringList{u"sid"_s, u"acct"_s, u"at"_s, u"resp"_s}));
    EXPECT_EQ(answers[0].queryValue(u"at"_s), QString::number(clock.wallMs() / 1000));
    EXPECT_TRUE(printed(u"[LOCAL] 热点配对成功 uid="_s + kUid + u" sid=4242 acct=13812345678 owner=1 pwdef=1"_s))
        << allPrinted().toStdString();
    const QString log = allPrinted();
    EXPECT_FALSE(log.contains(code));
    EXPECT_FALSE(log.contains(answers[0].queryValue(u"resp"_s).value()));
    EXPECT_FALSE(log.contains(hotspot.nonces()[0]));

    // The confirmed link answers at once; the back-off is cleared.
    const int before = infoRequests();
    // A successful pairing counts as a confirmation on the current address, so ready() needs no
    // probe.
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kUid)));
    EXPECT_EQ(infoRequests(), before);

    // The password change rides on the code.
    EXPECT_EQ(runTask(LocalDeviceLink::setDevicePassword(kUid, u" Secret9 "_s)), std::nullopt);
    EXPECT_EQ(hotspot.devicePassword(), u"Secret9"_s);
    EXPECT_FALSE(allPrinted().contains(u"Secret9"_s));
    EXPECT_TRUE(printed(u"[LOCAL] 设备密码已在热点上修改 uid="_s + kUid));
    // The device stored "Secret9" as sent, without the spaces, yet "secret9" pairs: the password
    // becomes an upper-case key on both sides, so its case does not matter for pairing.
    const LocalPairResult again = runTask(LocalDeviceLink::pair(kUid, u"secret9"_s, kSid, QString()));
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.pwdef);
}

TEST_F(LocalDeviceLinkTest, PairingBranches) {
    // One pairing attempt: script prepares the device, message is what the user reads, and
    // challenges and answers are the requests the device should have seen.
    struct Case {
        const char *name;
        const char *password;
        std::function<void(devicesim::HotspotServer &)> script;
        const char *message;  // empty: success
        int challenges;
        int answers;
        const char *logged;  // the failure line after "uid=<number> "; empty: none
    };
    // The inner lambda runs after canned() has returned, so it captures path, status and body by
    // value.
    const auto canned = [](const char *path, int status, QByteArray body) {
        return [=](devicesim::HotspotServer &h) {
            h.queueReply(QString::fromLatin1(path), devicesim::CannedReply{status, body});
        };
    };
    // The counts show the retry rule. A 400 to the answer earns one more round with a new
    // challenge: refused once, it ends well after 2 challenges and 2 answers; refused twice, it
    // fails with the same counts. The other failures here end at the first refusal, and blank
    // input sends nothing.
    const QList<Case> cases{
        {"spaces only", "   ", {}, "请输入设备密码", 0, 0, "step=input 原因=请输入设备密码"},
        {"another device", "ABCDEF", [](devicesim::HotspotServer &h) { h.info().uid = kOther; },
         "热点上的设备不是你填的这台(它的设备号末 8 位是 76543210)", 1, 0,
         "step=challenge attempt=1 http=200 原因=热点上的设备不是你填的这台(它的设备号末 8 位是 76543210)"},
        {"400 once", "ABCDEF", [](devicesim::HotspotServer &h) { h.refuseNextAnswers(1); }, "", 2, 2,
         "step=answer attempt=1 http=400 原因=答复未被接受,换一个 challenge 再试"},
        {"400 twice", "ABCDEF", [](devicesim::HotspotServer &h) { h.refuseNextAnswers(2); }, "设备拒绝配对(400)", 2, 2,
         "step=answer attempt=2 http=400 原因=设备拒绝配对(400)"},
        {"403", "WRONG1", {}, "设备密码不正确", 1, 1, "step=answer attempt=1 http=403 原因=设备密码不正确"},
        {"429 at the challenge", "ABCDEF", [](devicesim::HotspotServer &h) { h.lockNow(); },
         "设备密码错误次数过多,设备已锁定 1 分钟,请稍后再试", 1, 0,
         "step=challenge attempt=1 http=429 原因=设备密码错误次数过多,设备已锁定 1 分钟,请稍后再试"},
        {"429 after wrong answers", "WRONG1", [](devicesim::HotspotServer &h) { h.setLockAfter(1); }, "设备密码不正确", 1, 1,
         "step=answer attempt=1 http=403 原因=设备密码不正确"},
        {"7 characters", "ABCDEF", canned("/api/pair", 200, R"({"pair":"1234567","pwdef":1})"), "设备回包不对", 1, 1,
         "step=answer attempt=1 http=200 原因=设备回包不对 (pair 长度 7)"},
        {"9 characters", "ABCDEF", canned("/api/pair", 200, R"({"pair":"123456789"})"), "设备回包不对", 1, 1,
         "step=answer attempt=1 http=200 原因=设备回包不对 (pair 长度 9)"},
        {"no code", "ABCDEF", canned("/api/pair", 200, R"([1])"), "设备回包不对", 1, 1,
         "step=answer attempt=1 http=200 原因=设备回包不对 (pair 长度 0)"},
        {"challenge 500", "ABCDEF", canned("/api/pair/challenge", 500, "{}"), "设备没有响应(500)", 1, 0,
         "step=challenge attempt=1 http=500 原因=设备没有响应(500)"},
        {"challenge not an object", "ABCDEF", canned("/api/pair/challenge", 200, "[]"), "设备回包不对", 1, 0,
         "step=challenge attempt=1 http=200 原因=设备回包不对"},
        {"answer 500", "ABCDEF", canned("/api/pair", 500, "{}"), "设备拒绝配对(500)", 1, 1,
         "step=answer attempt=1 http=500 原因=设备拒绝配对(500)"},
        {"not JSON", "ABCDEF", canned("/api/pair/challenge", 200, "nonce"), "连不上设备,请确认手机已连接设备热点", 1, 0,
         "step=challenge attempt=1 http=200 原因=连不上设备,请确认手机已连接设备热点"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalDeviceLink::resetForTests();
        LogBuffer::resetForTests();
        hotspot.clearReplies();
        hotspot.clearJournal();
        hotspot.refuseNextAnswers(0);
        // The order matters: the length must be zero when lockNow() is called, so that the new
        // lock ends at once and replaces one left by an earlier case. Only then is the normal
        // length put back.
        hotspot.setLockMs(0);
        hotspot.lockNow();  // unlocks: a zero lock is over at once
        hotspot.setLockMs(60'000);
        hotspot.setLockAfter(5);
        hotspot.info().uid = kUid;
        // The script comes last because it overrides the defaults set above, as the case with
        // another device does with the uid.
        if (c.script) c.script(hotspot);

        const LocalPairResult r = runTask(LocalDeviceLink::pair(kUid, QString::fromLatin1(c.password), kSid, QString()));
        EXPECT_EQ(r.message, QString::fromUtf8(c.message));
        EXPECT_EQ(r.ok, QString::fromUtf8(c.message).isEmpty());
        EXPECT_EQ(LocalDeviceLink::hasToken(kUid), r.ok);
        EXPECT_EQ(hotspot.journal(u"/api/pair/challenge"_s).size(), c.challenges);
        EXPECT_EQ(hotspot.journal(u"/api/pair"_s).size(), c.answers);
        EXPECT_EQ(printedCount(u"[LOCAL] 热点配对失败 uid="_s + kUid + u" "_s + QString::fromUtf8(c.logged)), 1)
            << allPrinted().toStdString();
        // One line for each challenge or answer that got nowhere.
        const int refused = r.ok ? c.challenges - 1 : std::max(c.challenges, 1);
        EXPECT_EQ(printedCount(u"[LOCAL] 热点配对失败 "_s), refused) << allPrinted().toStdString();
    }
    // A lock answers every later challenge.
    hotspot.clearReplies();
    // One wrong answer is now enough to lock. The attempt after it has the right password and
    // still gets the lock's message, as the challenge itself is refused.
    hotspot.setLockAfter(1);
    runTask(LocalDeviceLink::pair(kUid, u"WRONG1"_s, kSid, QString()));
    EXPECT_TRUE(hotspot.locked());
    const LocalPairResult locked = runTask(LocalDeviceLink::pair(kUid, u"ABCDEF"_s, kSid, QString()));
    EXPECT_EQ(locked.message, u"设备密码错误次数过多,设备已锁定 1 分钟,请稍后再试"_s);

    // Nothing to reach: the transport failure text.
    hotspot.stop();
    const LocalPairResult down = runTask(LocalDeviceLink::pair(kUid, u"ABCDEF"_s, kSid, QString()));
    EXPECT_EQ(down.message, u"连不上设备,请确认手机已连接设备热点"_s);
    EXPECT_TRUE(printed(u"[LOCAL] 配对失败: "_s));
    // The line has no http= part because no reply came at all. The case "not JSON" shows the user
    // the same message but logs http=200.
    EXPECT_TRUE(printed(u"[LOCAL] 热点配对失败 uid="_s + kUid + u" step=challenge attempt=1 原因=连不上设备"_s))
        << allPrinted().toStdString();
}

// A refused pairing is in the log with where it stopped, and with nothing
// that would let someone else pair in the user's place: not the password as
// typed or as the key, not the answer or the challenge it answered, not a
// code the device handed out.
TEST_F(LocalDeviceLinkTest, ARefusedPairingIsLoggedWithoutItsSecrets) {
    // Mixed case and padding make the typed form differ from the upper-case key; the search in the
    // log ignores case and so covers both.
    const QString typed = u" Wr0ng-Pa55 "_s;
    // Seven characters, so the device's reply is rejected. With the "9" added in the last case it
    // has a code's full length, but the body is not JSON, and a message quoting that body would
    // give it away.
    const QString looseCode = u"Zq7Xw9K"_s;
    struct Case {
        const char *name;
        std::function<void(devicesim::HotspotServer &)> script;
        const char *logged;
    };
    const QList<Case> cases{
        {"wrong password", {}, "step=answer attempt=1 http=403"},
        {"answer refused twice", [](devicesim::HotspotServer &h) { h.refuseNextAnswers(2); },
         "step=answer attempt=2 http=400"},
        {"a code of 7 characters",
         [&](devicesim::HotspotServer &h) {
             h.queueReply(u"/api/pair"_s, devicesim::CannedReply{200, R"({"pair":")" + looseCode.toUtf8() + R"("})"});
         },
         "step=answer attempt=1 http=200"},
        {"an answer that is not JSON",
         [&](devicesim::HotspotServer &h) {
             h.queueReply(u"/api/pair"_s, devicesim::CannedReply{200, "pair=" + looseCode.toUtf8() + "9"});
         },
         "step=answer attempt=1 http=200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalDeviceLink::resetForTests();
        LogBuffer::resetForTests();
        hotspot.clearReplies();
        hotspot.clearJournal();
        hotspot.refuseNextAnswers(0);
        hotspot.setLockAfter(5);
        if (c.script) c.script(hotspot);

        const LocalPairResult r = runTask(LocalDeviceLink::pair(kUid, typed, kSid, u"13812345678"_s));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(printed(u"[LOCAL] 热点配对失败 uid="_s + kUid + u" "_s + QString::fromUtf8(c.logged)))
            << allPrinted().toStdString();
        const QString log = allPrinted();
        EXPECT_FALSE(log.contains(typed.trimmed(), Qt::CaseInsensitive)) << log.toStdString();
        EXPECT_FALSE(log.contains(looseCode)) << log.toStdString();
        for (const devicesim::HotspotRequest &answer : hotspot.journal(u"/api/pair"_s)) {
            const std::optional<QString> resp = answer.queryValue(u"resp"_s);
            // Stops here if no answer was sent along, since the next check reads the value.
            ASSERT_TRUE(resp.has_value());
            EXPECT_FALSE(log.contains(*resp)) << log.toStdString();
        }
        for (const QString &nonce : hotspot.nonces()) EXPECT_FALSE(log.contains(nonce)) << log.toStdString();
    }
}

// The device makes each of these decisions: even without a code, or with the initial password,
// exactly one request goes out, and the outcome is read from its reply.
TEST_F(LocalDeviceLinkTest, PasswordChangeBranches) {
    struct Case {
        const char *name;
        const char *password;
        bool holdCode;
        std::optional<devicesim::CannedReply> reply;
        std::optional<QString> outcome;
    };
    const QList<Case> cases{
        {"without a code", "Secret9", false, std::nullopt, u"只有设备主账号可以修改设备密码"_s},
        {"the initial password", "abcdef", true, std::nullopt,
         u"设备密码要 6–32 个字符,不能含空格/引号/反斜杠,且不能是初始密码"_s},
        {"busy", "Secret9", true, devicesim::CannedReply{503, "{}"}, u"设备没有响应(503)"_s},
        {"fine", "Secret9", true, std::nullopt, std::nullopt},
    };
    // Gives the device the same code that the link is told below; the case "fine" depends on the
    // two matching.
    hotspot.setPairCode(kCode);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalDeviceLink::resetForTests();
        hotspot.clearJournal();
        if (c.holdCode) LocalDeviceLink::notePairCode(kUid, kCode);
        if (c.reply) hotspot.queueReply(u"/api/pair/password"_s, *c.reply);
        EXPECT_EQ(runTask(LocalDeviceLink::setDevicePassword(kUid, QString::fromLatin1(c.password))), c.outcome);
        const QList<devicesim::HotspotRequest> sent = hotspot.journal(u"/api/pair/password"_s);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].header("X-Local-Token").has_value(), c.holdCode);
        EXPECT_EQ(sent[0].queryValue(u"new"_s), QString::fromLatin1(c.password));
    }
    hotspot.stop();
    EXPECT_EQ(runTask(LocalDeviceLink::setDevicePassword(kUid, u"Secret9"_s)),
              std::optional<QString>(u"连不上设备,请确认手机已连接设备热点"_s));
}

TEST(LocalPairAccount, OnlyAMainlandMobileNumberIsNamed) {
    // This test has no fixture, so it needs a home of its own to keep the session out of the
    // user's settings.
    TempHome home;
    // Surrounding spaces are trimmed first. 12812345678 has eleven digits but a 2 in second place,
    // 1381234567 has only ten, and an e-mail address is no number; all three give an empty
    // account.
    const QList<QPair<QString, QString>> cases{
        {u"13812345678"_s, u"13812345678"_s}, {u" 19912345678 "_s, u"19912345678"_s}, {u"12812345678"_s, QString()},
        {u"1381234567"_s, QString()},          {u"user@mail.com"_s, QString()},
    };
    EXPECT_EQ(LocalDeviceLink::_accountForPairing(), QString());
    for (const auto &c : cases) {
        AppAuthApi::setCurrent(AppUserSession(u"tok-1234"_s, c.first, {}, {}, {}, {}));
        EXPECT_EQ(LocalDeviceLink::_accountForPairing(), c.second) << c.first.toStdString();
    }
    // No TearDown runs here, so the static session has to be cleared by hand.
    AppAuthApi::setCurrent(std::nullopt);
}

// The peer-to-peer gate: the status marks, the interface rules and the verdict
// with its wait, on fed interface lists and the fake clock.
#include "core/log_buffer.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/device_cloud_event.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_stun.h"
#include "platform/net_interfaces.h"
#include "support/fake_clock.h"
#include "support/loopback_stun.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Upper-case hex on purpose: the marks are looked up by this exact text, so its lower-case form
// has to count as another device.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// Makes an interface with its addresses parsed from text. The kind defaults to unknown, so a
// caller that leaves it out tests the name rules alone.
NetInterface iface(const QString &name, const QStringList &addresses, NetInterfaceKind kind = NetInterfaceKind::unknown) {
    NetInterface i;
    i.name = name;
    i.kind = kind;
    for (const QString &a : addresses) i.addresses.append(QHostAddress(a));
    return i;
}

// Lists are compared as text in their given order, so a failure prints readable addresses and a
// changed order counts as a difference.
QStringList texts(const QList<QHostAddress> &addresses) {
    QStringList out;
    for (const QHostAddress &a : addresses) out << a.toString();
    return out;
}

// Sends a status the way a device message arrives, through the event bus, so it reaches the gate
// only after P2pGate::attach(uid). Passing another topic tests that the gate filters by topic.
void publishStatus(const QString &uid, const QString &payload, const QString &topic = u"devices/d1/up/status"_s) {
    AppDeviceCloudEvent e;
    e.topic = topic;
    e.payload = payload;
    AppDeviceEventBus::publish(uid, e);
}

class P2pGateTest : public ::testing::Test {
protected:
    // Clears the shared state first, then puts in the fakes. They capture this, so they have to be
    // taken out again before the fixture goes; TearDown does so. The verdict test also calls this
    // again for each of its cases.
    void SetUp() override {
        resetAll();
        // Hands out whatever `interfaces` holds at the time of the call, so a test can change the
        // list between calls. The counter shows how often the gate asked.
        NetInterfaces::setListerForTests([this] {
            ++listings;
            return interfaces;
        });
        P2pGate::setFeatureSwitchForTests([this] { return feature; });
        // Answers at once with no address, so no name leaves the machine, and one call counts as
        // one server looked up.
        P2pStunServers::setLookupForTests([this](const QString &, std::function<void(QList<QHostAddress>)> done) {
            ++lookups;
            done({});
        });
    }
    // Pending events run first, while the fixture members that the fakes point to still exist. The
    // reset then drops those fakes.
    void TearDown() override {
        pumpEvents(0);
        resetAll();
    }
    // The gate, the bus, the interface lister, the STUN cache and the log are shared by the whole
    // process, so marks or log lines left behind by one test would decide the next one.
    static void resetAll() {
        P2pGate::resetForTests();
        AppDeviceEventBus::resetForTests();
        NetInterfaces::resetForTests();
        resetStunServersForTests();
        LogBuffer::resetForTests();
    }

    TempHome home;
    FakeClock clock;
    QList<NetInterface> interfaces;
    int listings = 0;
    int lookups = 0;
    // The switch is on unless a test turns it off. It is read through the lambda at each call, so
    // a change takes effect without a new SetUp.
    bool feature = true;
};

// ---- Status marks ----

TEST(P2pGateMarks, V6IsReadAsAToken) {
    // Two separate answers are expected: whether "v6" stands there as a key, and whether its value
    // is exactly the number 1. The second can't be true without the first.
    struct Case {
        const char *text;
        bool keyPresent;
        bool valueOne;
    };
    // The value has to end after the 1, so 10, 1.0 and 1e3 give a key without the value. The key
    // needs its quotes and a colon: "v6x", "xv6" and a "v6" that is itself a value don't count.
    // With {"name":"v6","v6":1} the search has to go on past the first "v6", which is a value, to
    // the real key.
    const Case cases[] = {
        {R"({"v6":1})", true, true},
        {R"({"v6": 1})", true, true},
        {R"({"v6" : 1})", true, true},
        {"{\"v6\"\t:\n1}", true, true},
        {R"({"a":2,"v6":1,"b":3})", true, true},
        {R"({"v6":1 })", true, true},
        {R"({"v6":1)", true, true},  // cut short: read, never decoded
        {R"({"v6":0})", true, false},
        {R"({"v6":10})", true, false},
        {R"({"v6":1.0})", true, false},
        {R"({"v6":1e3})", true, false},
        {R"({"v6":1E3})", true, false},
        {R"({"v6":"1"})", true, false},
        {R"({"v6":true})", true, false},
        {R"({"v6":null})", true, false},
        {R"({"v6" })", false, false},
        {R"({"v6x":1})", false, false},
        {R"({"xv6":1})", false, false},
        {R"({"name":"v6","n":1})", false, false},
        {R"({"name":"v6","v6":1})", true, true},
        {R"({"online":1})", false, false},
        {"", false, false},
        {"not json at all", false, false},
    };
    for (const Case &c : cases) {
        const P2pGate::V6Marks m = P2pGate::readV6Marks(QString::fromUtf8(c.text));
        EXPECT_EQ(m.keyPresent, c.keyPresent) << c.text;
        EXPECT_EQ(m.valueOne, c.valueOne) << c.text;
    }
}

// The key and the value 1 age separately. The value is seen at 0 s and the key again at 20 s,
// through v6:0. At 30.001 s the value mark has expired, while the key mark is only about 10 s old.
TEST_F(P2pGateTest, MarksAreFreshFor30SecondsAndAStatusWithoutTheKeyChangesNothing) {
    EXPECT_FALSE(P2pGate::mcuCanP2p(kUid));
    P2pGate::noteStatusPayload(kUid, uR"({"v6":1})"_s);
    EXPECT_TRUE(P2pGate::mcuCanP2p(kUid));
    EXPECT_TRUE(P2pGate::mcuHasV6(kUid));
    clock.advance(20'000);
    P2pGate::noteStatusPayload(kUid, uR"({"online":1})"_s);
    // A 0 renews the mark for the key but doesn't wipe the earlier 1, which stays valid until its
    // own 30 s are over.
    P2pGate::noteStatusPayload(kUid, uR"({"v6":0})"_s);
    clock.advance(10'000);
    EXPECT_TRUE(P2pGate::mcuCanP2p(kUid));
    EXPECT_TRUE(P2pGate::mcuHasV6(kUid));  // exactly 30 s: still fresh
    // One millisecond past the limit separates "up to and including 30 s" from "less than 30 s".
    clock.advance(1);
    EXPECT_TRUE(P2pGate::mcuCanP2p(kUid));
    EXPECT_FALSE(P2pGate::mcuHasV6(kUid));
    // A mark from a wall clock that was ahead counts as fresh.
    clock.setWallMs(clock.wallMs() - 3'600'000);
    EXPECT_TRUE(P2pGate::mcuCanP2p(kUid));
    // Keyed by the device number exactly as given.
    EXPECT_FALSE(P2pGate::mcuCanP2p(kUid.toLower()));
}

// An empty device number must start nothing. The first real attach looks up each STUN server once,
// and a repeated attach must add no lookups.
TEST_F(P2pGateTest, AttachFollowsStatusMessagesOnceAndWarmsTheStunCache) {
    P2pGate::attach(QString());
    EXPECT_EQ(lookups, 0);
    P2pGate::attach(kUid);
    ASSERT_TRUE(waitUntil([&] { return lookups == P2pStunServers::kServerCount; }));
    P2pGate::attach(kUid);
    // Gives a wrongly repeated lookup the chance to run, since the lookups of the first attach
    // were also waited for and not expected at once.
    pumpEvents(0);
    EXPECT_EQ(lookups, P2pStunServers::kServerCount);

    // The payload is a good one and only the topic differs, so a mark here would mean that the
    // gate reads messages other than status.
    publishStatus(kUid, uR"({"v6":1})"_s, u"devices/d1/up/event"_s);
    EXPECT_FALSE(P2pGate::mcuCanP2p(kUid));
    publishStatus(kUid, uR"({"v6":1})"_s);
    EXPECT_TRUE(P2pGate::mcuHasV6(kUid));
    // A status for one device leaves the others without marks.
    EXPECT_FALSE(P2pGate::mcuCanP2p(u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"_s));
}

// ---- Interfaces ----

TEST(P2pGatePrefix, FirstFourGroups) {
    // The prefix is the first four groups in lower case, without leading zeros and with zero
    // groups written out: 2001:0DB8:000A:00b0:... becomes 2001:db8:a:b0, and :: becomes 0:0:0:0.
    // An IPv4 address has no such prefix and gives an empty string.
    const std::pair<const char *, const char *> cases[] = {
        {"2001:db8:0:1::", "2001:db8:0:1"},
        {"2001:0DB8:000A:00b0:1:2:3:4", "2001:db8:a:b0"},
        {"::", "0:0:0:0"},
        {"fe80::1", "fe80:0:0:0"},
        {"192.168.1.2", ""},
    };
    for (const auto &[address, prefix] : cases)
        EXPECT_EQ(P2pGate::v6Prefix64(QHostAddress(QString::fromLatin1(address))), QString::fromLatin1(prefix))
            << address;
    EXPECT_EQ(P2pGate::v6Prefix64(QHostAddress()), QString());
}

TEST(P2pGateNames, NameRulesFirstThenTheSystemsKind) {
    using K = NetInterfaceKind;
    // An empty cls means that the interface belongs to no class.
    struct Case {
        QString name;
        K kind;
        QString cls;
    };
    // Upper and lower case are treated alike, and some words match inside a name, as in MyWIFI or
    // v4-rmnet0. By contrast en0 is Wi-Fi but en1 is nothing, so that rule is not a plain "en"
    // prefix.
    const Case cases[] = {
        {u"wlan0"_s, K::unknown, u"wifi"_s},
        {u"WLAN"_s, K::unknown, u"wifi"_s},
        {u"Wi-Fi 2"_s, K::unknown, u"wifi"_s},
        {u"MyWIFI"_s, K::unknown, u"wifi"_s},
        {u"en0"_s, K::unknown, u"wifi"_s},
        {u"en1"_s, K::unknown, QString()},
        {u"rmnet_data0"_s, K::unknown, u"cellular"_s},
        {u"ccmni1"_s, K::unknown, u"cellular"_s},
        {u"pdp_ip0"_s, K::unknown, u"cellular"_s},
        {u"v4-rmnet0"_s, K::unknown, u"cellular"_s},
        {u"seth_lte0"_s, K::unknown, u"cellular"_s},
        {u"eth0"_s, K::unknown, u"ethernet"_s},
        {u"Ethernet 3"_s, K::unknown, u"ethernet"_s},
        {u"以太网"_s, K::unknown, u"ethernet"_s},
        {u"以太网 2"_s, K::unknown, u"ethernet"_s},
        {u"本地连接"_s, K::unknown, QString()},
        {u"tun0"_s, K::unknown, QString()},
        // Names that match no rule take the kind the system reports.
        {u"wlp2s0"_s, K::wifi, u"wifi"_s},
        {u"enp3s0"_s, K::ethernet, u"ethernet"_s},
        {u"wwan0"_s, K::cellular, u"cellular"_s},
        // A rule beats the kind.
        {u"eth1"_s, K::wifi, u"ethernet"_s},
        {u"wlan1"_s, K::ethernet, u"wifi"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(P2pGate::netClassOf(iface(c.name, {}, c.kind)), c.cls) << c.name.toStdString();
}

// The order of preference is Wi-Fi, then cellular, then ethernet, whatever the order of the list:
// eth0 before rmnet0 still gives cellular. A WLAN without addresses is passed over, which leaves
// ethernet.
TEST_F(P2pGateTest, NetTypeCountsOnlyInterfacesWithAddressesInRuleOrder) {
    struct Case {
        QList<NetInterface> list;
        QString type;
    };
    const QList<Case> cases = {
        {{}, u"unknown"_s},
        {{iface(u"tun0"_s, {u"10.8.0.2"_s})}, u"unknown"_s},
        {{iface(u"eth0"_s, {u"192.0.2.5"_s}), iface(u"rmnet0"_s, {u"10.0.0.2"_s})}, u"cellular"_s},
        {{iface(u"eth0"_s, {u"192.0.2.5"_s}), iface(u"rmnet0"_s, {u"10.0.0.2"_s}), iface(u"WLAN"_s, {u"192.0.2.9"_s})},
         u"wifi"_s},
        {{iface(u"以太网"_s, {u"192.0.2.5"_s}), iface(u"WLAN"_s, {})}, u"ethernet"_s},
        {{iface(u"enp3s0"_s, {u"192.0.2.5"_s}, NetInterfaceKind::ethernet)}, u"ethernet"_s},
    };
    for (const Case &c : cases) {
        interfaces = c.list;
        EXPECT_EQ(runTask(P2pGate::localNetType()), c.type);
    }
    // A lister that throws must end as "unknown" and not as an exception out of the task.
    NetInterfaces::setListerForTests([]() -> QList<NetInterface> { throw NetInterfacesError("no access"); });
    EXPECT_EQ(runTask(P2pGate::localNetType()), u"unknown"_s);
}

// 2000::/3 runs from 2000 to 3fff in the first group, so 3fff:ffff:1::1 is the near edge inside
// and 4000::1 the first group outside. Unique local, multicast, loopback and IPv4-mapped addresses
// all have to drop out.
TEST_F(P2pGateTest, GlobalV6IsOnly2000Slash3AndWifiOnlyWhenAskedAndUp) {
    // The two WLAN addresses share one /64 and must show up as one prefix in the summary, though
    // both are offered as addresses. The interface called idle has no address and must not be
    // named at all.
    const QList<NetInterface> wifiAndWired = {
        iface(u"WLAN"_s, {u"192.0.2.9"_s, u"2001:db8:1:2::a"_s, u"fd00::1"_s, u"2001:db8:1:2::b"_s}),
        iface(u"以太网"_s, {u"192.0.2.5"_s, u"198.51.100.1"_s, u"2400:cb00:0:1::5"_s, u"3fff:ffff:1::1"_s,
                            u"4000::1"_s, u"ff02::1"_s, u"::1"_s, u"::ffff:192.0.2.1"_s}),
        iface(u"idle"_s, {}),
    };
    struct Case {
        QList<NetInterface> list;
        bool wifiOnly;
        QStringList addresses;
        QString summary;
    };
    // Each entry gives the name, the number of IPv4 addresses and the global prefixes joined by a
    // slash. The wired adapter shows v4x2, so its IPv4-mapped address isn't counted as IPv4. The
    // same text is expected with and without wifiOnly.
    const QString bothSummary =
        u"WLAN(v4x1 2001:db8:1:2) 以太网(v4x2 2400:cb00:0:1/3fff:ffff:1:0)"_s;
    const QList<Case> cases = {
        {wifiAndWired, false, {u"2001:db8:1:2::a"_s, u"2001:db8:1:2::b"_s, u"2400:cb00:0:1::5"_s, u"3fff:ffff:1::1"_s},
         bothSummary},
        {wifiAndWired, true, {u"2001:db8:1:2::a"_s, u"2001:db8:1:2::b"_s}, bothSummary},
        // Wi-Fi up without IPv6: offered nothing, though the wired one has some.
        {{iface(u"wlan0"_s, {u"192.0.2.9"_s}), iface(u"eth0"_s, {u"2400:cb00::5"_s})}, true, {},
         u"wlan0(v4x1) eth0(v4x0 2400:cb00:0:0)"_s},
        {{iface(u"wlan0"_s, {u"192.0.2.9"_s}), iface(u"eth0"_s, {u"2400:cb00::5"_s})}, false, {u"2400:cb00::5"_s},
         u"wlan0(v4x1) eth0(v4x0 2400:cb00:0:0)"_s},
        // Wi-Fi without addresses is not up: every interface counts.
        {{iface(u"wlan0"_s, {}), iface(u"eth0"_s, {u"2400:cb00::5"_s})}, true, {u"2400:cb00::5"_s},
         u"eth0(v4x0 2400:cb00:0:0)"_s},
        {{iface(u"eth0"_s, {u"fe80::1"_s, u"fc00::1"_s, u"fdff::1"_s})}, false, {}, u"eth0(v4x0)"_s},
        {{}, true, {}, QString()},
    };
    for (int n = 0; n < cases.size(); ++n) {
        interfaces = cases[n].list;
        EXPECT_EQ(texts(runTask(P2pGate::localGlobalV6(cases[n].wifiOnly))), cases[n].addresses) << "case " << n;
        EXPECT_EQ(P2pGate::ifaceSummary(), cases[n].summary) << "case " << n;
    }

    // A failed listing gives empty answers from both calls, and the reason reaches the log.
    NetInterfaces::setListerForTests([]() -> QList<NetInterface> { throw NetInterfacesError("no access"); });
    EXPECT_TRUE(runTask(P2pGate::localGlobalV6(false)).isEmpty());
    EXPECT_EQ(P2pGate::ifaceSummary(), QString());
    EXPECT_TRUE(printed(u"[P2P] interface listing failed: no access"_s));
}

// ---- The verdict ----

TEST_F(P2pGateTest, CheckVerdictsAndWaits) {
    // Both adapters have global IPv6 here, yet the good verdict lists only the WLAN address: the
    // check asks for Wi-Fi addresses only while Wi-Fi is up.
    const QList<NetInterface> wifiV6 = {iface(u"WLAN"_s, {u"192.0.2.9"_s, u"2001:db8:1:2::a"_s}),
                                        iface(u"Ethernet"_s, {u"2400:cb00::5"_s})};
    // Wi-Fi is up with IPv4 alone, so the app side counts as having no IPv6 in spite of the wired
    // address.
    const QList<NetInterface> v6OnWiredOnly = {iface(u"WLAN"_s, {u"192.0.2.9"_s}),
                                               iface(u"Ethernet"_s, {u"2400:cb00::5"_s})};
    // One row holds the state before the check, what happens during it, and the result. An empty
    // status means that the device never sent one.
    struct Case {
        QString name;
        bool feature;
        std::optional<QString> status;  // noted before the check
        qint64 statusAgeMs;             // how long before the check
        std::optional<qint64> freshAfterMs;  // a status {"v6":1} arriving while the check waits
        QList<NetInterface> list;
        // expected
        qint64 waitedMs;  // -1: no wait
        P2pGateResult result;
        int listings;
    };
    // Builds the expected result from address texts, so that the rows below stay short.
    const auto result = [](bool ok, QString reason, bool appV6, bool mcuV6, QStringList v6) {
        P2pGateResult r{ok, std::move(reason), appV6, mcuV6, {}};
        for (const QString &a : v6) r.v6Addresses.append(QHostAddress(a));
        return r;
    };
    // With the switch off the verdict comes before any wait or listing, even for stale marks. A
    // device never seen with the key is turned down at once; only an expired mark is worth waiting
    // for. Missing IPv6 doesn't spoil the verdict, but addresses are filled in only when both
    // sides have it. A status 40 s old is past the 30 s limit.
    const QList<Case> cases = {
        {u"feature off"_s, false, uR"({"v6":1})"_s, 0, {}, wifiV6, -1, result(false, u"skip_server_off"_s, false, true, {}), 0},
        {u"feature off, stale"_s, false, uR"({"v6":1})"_s, 40'000, {}, wifiV6, -1,
         result(false, u"skip_server_off"_s, false, false, {}), 0},
        {u"never saw v6"_s, true, {}, 0, {}, wifiV6, -1, result(false, u"skip_mcu_no_p2p"_s, true, false, {}), 1},
        {u"status without v6"_s, true, uR"({"online":1})"_s, 0, {}, wifiV6, -1,
         result(false, u"skip_mcu_no_p2p"_s, true, false, {}), 1},
        {u"fresh v6 1"_s, true, uR"({"v6":1})"_s, 0, {}, wifiV6, -1,
         result(true, QString(), true, true, {u"2001:db8:1:2::a"_s}), 1},
        {u"fresh v6 0"_s, true, uR"({"v6":0})"_s, 0, {}, wifiV6, -1, result(true, QString(), true, false, {}), 1},
        {u"fresh v6 10"_s, true, uR"({"v6":10})"_s, 0, {}, wifiV6, -1, result(true, QString(), true, false, {}), 1},
        {u"v6 only on the wired adapter"_s, true, uR"({"v6" : 1})"_s, 0, {}, v6OnWiredOnly, -1,
         result(true, QString(), false, true, {}), 1},
        {u"stale, nothing arrives"_s, true, uR"({"v6":1})"_s, 40'000, {}, wifiV6, 8'000,
         result(false, u"skip_mcu_no_p2p"_s, true, false, {}), 1},
        // Seen at the poll after it arrived: 1 s into the wait.
        {u"stale, a status after 0.9 s"_s, true, uR"({"v6":1})"_s, 40'000, 900, wifiV6, 1'000,
         result(true, QString(), true, true, {u"2001:db8:1:2::a"_s}), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Marks, log and fakes start anew for each row. Without this the "[P2P] gate:" line of an
        // earlier row would end the loop below at once and break the no-wait checks.
        resetAll();
        SetUp();
        listings = 0;
        feature = c.feature;
        interfaces = c.list;
        // Has to come before the status is published, since the gate hears the bus only for an
        // attached device.
        P2pGate::attach(kUid);
        if (c.status) publishStatus(kUid, *c.status);
        // Ages the marks just noted: 40'000 makes them stale, 0 leaves them fresh.
        clock.advance(c.statusAgeMs);

        // The clock moves in steps of 100 ms while the check polls.
        const int pollsBefore = clock.singleShotsArmed(P2pGate::kStalePollMs);
        // The task runs up to its first suspension right here, so a check that has to wait has
        // already armed its poll timer when the loop looks for it.
        QCoro::Task<P2pGateResult> check = P2pGate::check(kUid);
        qint64 advanced = 0;
        // Runs while a poll is armed and the gate hasn't logged its end. The 10 s cap lies above
        // the longest expected wait of 8 s, so a check that never ends fails on the numbers and
        // doesn't hang.
        while (advanced < 10'000 && clock.singleShotsArmed(P2pGate::kStalePollMs) > pollsBefore &&
               !printed(u"[P2P] gate:"_s)) {
            // For 900 the status goes out after nine steps. The tenth step brings the clock to
            // 1'000, where the poll sees it, and that is the expected wait.
            if (c.freshAfterMs && advanced == *c.freshAfterMs) publishStatus(kUid, uR"({"v6":1})"_s);
            clock.advance(100);
            advanced += 100;
        }
        const P2pGateResult r = runTask(std::move(check));
        EXPECT_EQ(r.ok, c.result.ok);
        EXPECT_EQ(r.reason, c.result.reason);
        EXPECT_EQ(r.appV6, c.result.appV6);
        EXPECT_EQ(r.mcuV6, c.result.mcuV6);
        EXPECT_EQ(texts(r.v6Addresses), texts(c.result.v6Addresses));
        // One listing per check, also after a wait of several polls; none when the switch is off.
        EXPECT_EQ(listings, c.listings);
        if (c.waitedMs < 0) {
            // Without a wait there must be neither a poll timer left nor a line about waiting.
            EXPECT_EQ(clock.singleShotsArmed(P2pGate::kStalePollMs), 0);
            EXPECT_FALSE(printed(u"[P2P] gate:"_s));
        } else {
            EXPECT_EQ(advanced, c.waitedMs);
            // In the two waiting rows "fresh" agrees with ok, because the arrival of a new status
            // is what decides them.
            EXPECT_TRUE(printed(u"[P2P] gate: status flags were stale, waited "_s + QString::number(c.waitedMs) +
                                u"ms fresh="_s + (c.result.ok ? u"true"_s : u"false"_s)));
        }
    }
}

}  // namespace

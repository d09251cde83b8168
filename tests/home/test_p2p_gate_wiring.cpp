// The home screen's real collaborators reach the peer-to-peer gate: the
// device's status messages reach its marks, and the network reports reach the
// cloud stand-in at once and every 600 s of the application clock.
#include "device_call_state.h"
#include "home/home_collaborators.h"
#include "home_test_support.h"
#include "messaging/device_cloud_event.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace home_test;

namespace {

const QString kP2pGateWiringUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kP2pGateWiringPhone = u"13800000000"_s;

class P2pGateWiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetHomeServices();
        signIn(addUserWithDevices(cloud.sim(), kP2pGateWiringPhone, {{kP2pGateWiringUid, u"pw"_s}}),
               kP2pGateWiringPhone, {kP2pGateWiringUid});
        NetInterfaces::setListerForTests([this] { return interfaces; });
    }
    void TearDown() override {
        pumpEvents(0);
        resetHomeServicesAfterTest();
        pumpEvents(0);
    }
    QList<cloudsim::SimDeviceReport> reports() { return cloud.sim().deviceCalls().netInfoReports(); }
    // The cloud received `n` reports and the client saw each answer, so the
    // clock can move on without running out a request's time limit.
    bool answered(int n) {
        return waitUntil([&] {
            int ok = 0;
            for (const QString &line : printedLines())
                if (line.contains(u"[P2P] netinfo "_s) && line.endsWith(u" -> 200"_s)) ++ok;
            return reports().size() == n && ok == n;
        });
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    QList<NetInterface> interfaces;
};

NetInterface iface(const QString &name, const QStringList &addresses) {
    NetInterface i;
    i.name = name;
    for (const QString &a : addresses) i.addresses.append(QHostAddress(a));
    return i;
}

TEST_F(P2pGateWiringTest, NetInfoIsReportedAtOnceAndEvery600Seconds) {
    // Wi-Fi up without IPv6, IPv6 on the wired adapter: the report counts
    // every interface.
    interfaces = {iface(u"WLAN"_s, {u"192.0.2.9"_s}), iface(u"以太网"_s, {u"2400:cb00::5"_s})};
    const HomeCollaborators c = HomeCollaborators::standard();
    c.p2pStartNetInfoReports(kP2pGateWiringUid);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(reports()[0].uid, kP2pGateWiringUid);
    EXPECT_EQ(reports()[0].body, (QJsonObject{{u"app_v6"_s, true}, {u"app_net"_s, u"wifi"_s}}));

    clock.advance(P2pGate::kNetInfoEveryMs - 1);
    pumpEvents(50);
    EXPECT_EQ(reports().size(), 1);
    interfaces = {iface(u"eth0"_s, {u"192.0.2.5"_s})};
    clock.advance(1);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(reports()[1].body, (QJsonObject{{u"app_v6"_s, false}, {u"app_net"_s, u"ethernet"_s}}));

    // Again: one more report at once, and the timer replaced, not doubled.
    clock.advance(300'000);
    c.p2pStartNetInfoReports(kP2pGateWiringUid);
    ASSERT_TRUE(answered(3));
    clock.advance(300'000);
    pumpEvents(50);
    EXPECT_EQ(reports().size(), 3);
    clock.advance(300'000);
    ASSERT_TRUE(answered(4));
    pumpEvents(50);
    EXPECT_EQ(reports().size(), 4);
}

TEST_F(P2pGateWiringTest, AttachFeedsTheGateFromTheDevicesStatusMessages) {
    HomeCollaborators::standard().p2pAttach(kP2pGateWiringUid);
    AppDeviceCloudEvent e;
    e.topic = u"devices/d1/up/status"_s;
    e.payload = uR"({"online":1,"v6" : 1})"_s;
    AppDeviceEventBus::publish(kP2pGateWiringUid, e);
    EXPECT_TRUE(P2pGate::mcuCanP2p(kP2pGateWiringUid));
    EXPECT_TRUE(P2pGate::mcuHasV6(kP2pGateWiringUid));
}

}  // namespace

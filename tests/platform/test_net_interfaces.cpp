// The interface list as the gate reads it: loopback interfaces and link-local
// addresses left out, the rest kept in the system's order.
#include "platform/net_interfaces.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives the 16 address bytes in network order, the raw form the entries below carry; an IPv4
// address there is four bytes.
Bytes v6(const char *text) {
    const Q_IPV6ADDR raw = QHostAddress(QString::fromLatin1(text)).toIPv6Address();
    return Bytes(raw.c, raw.c + 16);
}

QStringList texts(const NetInterface &i) {
    QStringList out;
    for (const QHostAddress &a : i.addresses) out << a.toString();
    return out;
}

TEST(NetInterfaces, LoopbackInterfacesAndLinkLocalAddressesAreLeftOut) {
    using Os = NetInterfacesOs::Entry;
    using K = NetInterfacesOs::Kind;
    const std::vector<Os> entries = {
        {"lo", K::unknown, true, {{127, 0, 0, 1}, v6("::1")}},
        {"WLAN", K::unknown, false,
         {{192, 0, 2, 9}, {169, 254, 3, 4}, v6("fe80::1"), v6("febf::1"), v6("fec0::1"), v6("2001:db8::7"),
          {1, 2, 3}}},
        {"以太网", K::unknown, false, {}},
        {"wlp2s0", K::wifi, false, {{127, 0, 0, 2}, {169, 253, 0, 1}, v6("fd00::1")}},
    };
    const QList<NetInterface> list = NetInterfaces::fromOs(entries);
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].name, u"WLAN"_s);
    EXPECT_EQ(texts(list[0]), (QStringList{u"192.0.2.9"_s, u"fec0::1"_s, u"2001:db8::7"_s}));
    EXPECT_EQ(list[1].name, u"以太网"_s);
    // An interface without addresses still keeps its place in the list.
    EXPECT_TRUE(list[1].addresses.isEmpty());
    EXPECT_EQ(list[2].kind, K::wifi);
    EXPECT_EQ(texts(list[2]), (QStringList{u"169.253.0.1"_s, u"fd00::1"_s}));
}

TEST(NetInterfaces, TheSystemsListHasNoLoopback) {
    NetInterfaces::resetForTests();
    // Holds on a machine with no network too: an empty list checks nothing.
    for (const NetInterface &i : NetInterfaces::list())
        for (const QHostAddress &a : i.addresses) EXPECT_FALSE(a.isLoopback()) << i.name.toStdString();
}

}  // namespace

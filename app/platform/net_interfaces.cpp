#include "platform/net_interfaces.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// The lister is read on the workers that list the interfaces while a test
// may put another in place: it is read and replaced under the lock, and
// called as a copy, which keeps what it holds alive until it returns.
QMutex g_listerMutex;
NetInterfaces::Lister &testLister() {
    static NetInterfaces::Lister lister;
    return lister;
}

bool isLinkLocal(const QHostAddress &a) {
    if (a.protocol() == QAbstractSocket::IPv4Protocol) return (a.toIPv4Address() >> 16) == 0xA9FE;
    const Q_IPV6ADDR b = a.toIPv6Address();
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::optional<QHostAddress> addressOf(const std::vector<std::uint8_t> &bytes) {
    if (bytes.size() == 4)
        return QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    if (bytes.size() == 16) {
        Q_IPV6ADDR raw;
        for (int i = 0; i < 16; ++i) raw[i] = bytes[size_t(i)];
        return QHostAddress(raw);
    }
    return std::nullopt;
}

}  // namespace

QList<NetInterface> NetInterfaces::fromOs(const std::vector<NetInterfacesOs::Entry> &entries) {
    QList<NetInterface> out;
    for (const NetInterfacesOs::Entry &e : entries) {
        if (e.loopback) continue;
        NetInterface i;
        i.name = QString::fromStdString(e.name);
        i.kind = e.kind;
        for (const auto &bytes : e.addresses) {
            const std::optional<QHostAddress> a = addressOf(bytes);
            if (a && !a->isLoopback() && !isLinkLocal(*a)) i.addresses.append(*a);
        }
        out.append(i);
    }
    return out;
}

QList<NetInterface> NetInterfaces::list() {
    NetInterfaces::Lister lister;
    {
        const QMutexLocker lock(&g_listerMutex);
        lister = testLister();
    }
    if (lister) return lister();
    std::vector<NetInterfacesOs::Entry> entries;
    std::string error;
    if (!NetInterfacesOs::list(&entries, &error)) throw NetInterfacesError(error);
    return fromOs(entries);
}

void NetInterfaces::setListerForTests(Lister lister) {
    const QMutexLocker lock(&g_listerMutex);
    testLister() = std::move(lister);
}

void NetInterfaces::resetForTests() { setListerForTests(nullptr); }

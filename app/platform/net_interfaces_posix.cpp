// The interface list outside Windows, through Qt's reading of the system's.
// The system names here (wlp2s0, enp3s0) rarely follow the older naming that
// the gate's name rules know, so the type the system reports goes along.
#include "platform/net_interfaces_os.h"

#include <QNetworkInterface>

namespace {

NetInterfacesOs::Kind kindOf(QNetworkInterface::InterfaceType type) {
    switch (type) {
    case QNetworkInterface::Wifi:
        return NetInterfacesOs::Kind::wifi;
    case QNetworkInterface::Ethernet:
        return NetInterfacesOs::Kind::ethernet;
    default:
        return NetInterfacesOs::Kind::unknown;
    }
}

}  // namespace

// Qt reports no failure of its own: an unreadable list is an empty one.
bool NetInterfacesOs::list(std::vector<Entry> *out, std::string * /*error*/) {
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &i : all) {
        Entry e;
        e.name = i.name().toStdString();
        e.kind = kindOf(i.type());
        e.loopback = i.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &entry : i.addressEntries()) {
            const QHostAddress a = entry.ip();
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                const quint32 v = a.toIPv4Address();
                e.addresses.push_back({std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                       std::uint8_t(v)});
            } else if (a.protocol() == QAbstractSocket::IPv6Protocol) {
                const Q_IPV6ADDR raw = a.toIPv6Address();
                e.addresses.emplace_back(raw.c, raw.c + 16);
            }
        }
        out->push_back(std::move(e));
    }
    return true;
}

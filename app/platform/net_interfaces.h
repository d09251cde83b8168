#pragma once

// The computer's network interfaces as the peer-to-peer gate reads them:
// name, what the system says the interface is, and its addresses, with
// loopback interfaces and link-local addresses left out. Tests feed their
// own lists through the seam.

#include "platform/net_interfaces_os.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <stdexcept>

using NetInterfaceKind = NetInterfacesOs::Kind;

struct NetInterface {
    QString name;
    NetInterfaceKind kind = NetInterfaceKind::unknown;
    QList<QHostAddress> addresses;
};

// Raised when the system's list cannot be read; the text is the system's.
class NetInterfacesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NetInterfaces final {
public:
    NetInterfaces() = delete;

    // The interfaces now. Raises NetInterfacesError.
    static QList<NetInterface> list();

    // The system's entries as list() gives them: loopback interfaces and
    // link-local addresses (169.254.0.0/16, fe80::/10) dropped, malformed
    // addresses skipped.
    static QList<NetInterface> fromOs(const std::vector<NetInterfacesOs::Entry> &entries);

    // Replaces the system's list (it may raise); an empty function restores it.
    using Lister = std::function<QList<NetInterface>()>;
    static void setListerForTests(Lister lister);
    static void resetForTests();
};

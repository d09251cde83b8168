#pragma once

// The STUN servers' names are public hosts by default: no test may look them
// up. With this resolver only loopback literals resolve; everything else comes
// back empty, so nothing asks the network's resolver or sends to a public
// server. The test main installs it; resetting the STUN servers in a test
// goes through `resetStunServersForTests`, which puts it back.

#include "core/prefs.h"
#include "p2p/p2p_stun.h"

#include <QHostAddress>

inline void installLoopbackStunLookup() {
    P2pStunServers::setLookupForTests([](const QString &host, std::function<void(QList<QHostAddress>)> done) {
        const QHostAddress literal(host);
        done(literal.isLoopback() ? QList<QHostAddress>{literal} : QList<QHostAddress>{});
    });
}

// Forgets the resolved servers and any resolver a test installed, keeping
// lookups on loopback.
inline void resetStunServersForTests() {
    P2pStunServers::resetForTests();
    installLoopbackStunLookup();
}

// Every STUN server at 127.0.0.1 on `port` (a coturn fixture's), resolved
// afresh with lookups kept on loopback.
inline void useLoopbackStunServer(quint16 port) {
    for (int i = 0; i < P2pStunServers::kServerCount; ++i) {
        Prefs::setString(P2pStunServers::hostKey(i + 1), QStringLiteral("127.0.0.1"));
        Prefs::setInt(P2pStunServers::portKey(i + 1), port);
    }
    resetStunServersForTests();
}

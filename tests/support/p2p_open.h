#pragma once
// For tests of peer-to-peer sessions against the stand-ins: a clean start of
// the services a session uses, and an open from a detached coroutine that
// keeps how it ended, so the test can go on pumping the loop meanwhile.

#include "p2p/p2p_session.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

struct P2pOpenOutcome {
    bool done = false;
    std::unique_ptr<P2pSession> session;
    std::optional<P2pFailure> failure;
    QString otherError;  // anything else that was thrown
};

QCoro::Task<> driveP2pOpen(P2pSessionOptions options, std::shared_ptr<P2pOpenOutcome> out);

// Resets the log buffer, the device sessions, the signed-in account, the hub,
// the device event bus and the STUN servers, in that order.
void resetPeerToPeerServicesForTests();

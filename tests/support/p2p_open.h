#pragma once
// Opens a peer-to-peer session from a detached coroutine and keeps how it
// ended, so a test can go on pumping the loop (and its stand-ins) meanwhile.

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

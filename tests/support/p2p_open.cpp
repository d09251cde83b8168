#include "support/p2p_open.h"

QCoro::Task<> driveP2pOpen(P2pSessionOptions options, std::shared_ptr<P2pOpenOutcome> out) {
    try {
        auto opening = P2pSession::open(std::move(options));
        out->session = co_await std::move(opening);
    } catch (const P2pFailure &f) {
        out->failure = f;
    } catch (const std::exception &e) {
        out->otherError = QString::fromUtf8(e.what());
    }
    out->done = true;
}

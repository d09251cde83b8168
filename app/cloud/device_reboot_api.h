#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

// What asking the cloud to restart a device came to.
struct RebootRequestResult {
    bool ok = false;
    // Empty on success; else a Simplified Chinese source text to show through
    // tr (or the cloud's own message).
    QString message;
};

// The remote reboot of a device: the app does not reach the device for it,
// it asks the cloud, which passes the request on and learns the progress
// from the device. Neither call ever raises.
class DeviceRebootApi final {
public:
    DeviceRebootApi() = delete;

    // Whole exchanges, on the app clock.
    static constexpr qint64 kRequestTimeoutMs = 15'000;
    static constexpr qint64 kStatusTimeoutMs = 8'000;

    // The reboot state words of the status reply.
    static constexpr const char *kConfirmed = "confirmed";  // accepted, restarting
    static constexpr const char *kDone = "done";            // restarted and online again
    static constexpr const char *kExpired = "expired";      // the device never answered
    static constexpr const char *kRefused = "refused";      // updating its system, cannot restart now

    // Asks the cloud to restart the device. The request changes state at the
    // cloud, so it reaches it at most once: a connection cut before the
    // answer is a network failure, not a reason to send it again.
    static QCoro::Task<RebootRequestResult> request(QString uid);
    // The device's reboot state as the cloud last heard it; none when signed
    // out or on any failure (which is not printed: it is asked every few
    // seconds).
    static QCoro::Task<std::optional<QString>> status(QString uid);
};

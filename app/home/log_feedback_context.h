#pragma once

// The process-wide routine that log uploads and feedback consultations ask
// for the current device, user and version. The home screen that is open
// provides it; a screen closing clears it only while it still holds its own
// routine, so a newer home screen built before the old one closed keeps its
// provider.

#include <QString>

#include <functional>
#include <optional>

struct LogFeedbackDevice {
    QString uid{};       // trimmed, upper case
    QString name{};
    QString firmware{};  // the device's MCU version; empty when unknown
};

struct LogFeedbackContext {
    std::optional<LogFeedbackDevice> device{};
    QString username{};
    QString appVersion{};  // empty when the version label is not set
};

class LogFeedbackContextHook final {
public:
    LogFeedbackContextHook() = delete;
    using Provider = std::function<LogFeedbackContext()>;

    // `owner` identifies who installed the routine.
    static void set(const void *owner, Provider provider);
    // Clears the routine when `owner` installed the one in force.
    static void clearIfOwnedBy(const void *owner);
    static bool isOwnedBy(const void *owner);
    static bool isSet();
    // The context of the routine in force; none without one.
    static std::optional<LogFeedbackContext> read();
    static void resetForTests();
};

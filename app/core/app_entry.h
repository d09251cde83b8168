#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The application's start: process-wide values, the hooks device messages
// call, and the start-up sequence.
class AppEntry final {
public:
    AppEntry() = delete;

    // The local build time, yyyyMMddHHmmss: the application's only version identity.
    static const QString appBuildStamp;
    // `_trimSeconds(appBuildStamp)` once start-up has set it.
    static std::optional<QString> appVersionLabel;
    static constexpr qint64 kLogUploadTimeoutMs = 60'000;

    // Called with the message's device number for "upload_app_log".
    static std::function<void(const QString &uid)> onUploadAppLog;
    // Called for "feedback_reply".
    static std::function<void()> onFeedbackReply;

    // "yyyyMMddHHmmss" plus an optional capital letter loses its seconds;
    // anything else comes back unchanged.
    static QString _trimSeconds(const QString &text);
    static void _loadAppVersionLabel();
    // Uploads this run's in-memory log when the cloud asks for it. Never raises.
    static QCoro::Task<> _uploadLogsOnDemand(QString uid);

    // Installs the print hook for Qt's own lines. Call once, before anything logs.
    static void installPrintHook();
    // The start-up body up to the root screen; `showRoot` is its last step.
    // Returns the log file path (none when file logging is off).
    static QCoro::Task<std::optional<QString>> startUp(std::function<void()> showRoot);

    static void resetForTests();
};

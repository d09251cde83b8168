#pragma once

// The update check: reads the maker's manifest, compares its version with
// this build's stamp and, when a newer build exists, asks the user to fetch
// it from the download site. Installing is the user's business.

#include "core/error_guard.h"

#include <QObject>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// What the manifest says about this platform.
struct AppUpdateInfo {
    // The manifest names a download address and its version is newer than
    // this build.
    bool available = false;
    QString version{};  // empty when the manifest has none
    QString notes{};
    QString url{};
    bool operator==(const AppUpdateInfo &) const = default;
};

// The check failed; the message is for the user.
class AppUpdateCheckError : public AppException {
public:
    using AppException::AppException;
};

// The last result of a check that counts, for the Me page's hint. None until
// one has been set.
class AppUpdateLatest : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::optional<AppUpdateInfo> &value() const { return _value; }
    void set(std::optional<AppUpdateInfo> info);

signals:
    void changed();

private:
    std::optional<AppUpdateInfo> _value;
};

// What the check needs of the screen that started it. Screens implement it
// over their widgets; the check holds it for as long as it runs, so an
// implementation must stay safe to call after its screen has gone (then it
// is no longer shown, and its dialogs answer as dismissed).
class AppUpdateContext {
public:
    virtual ~AppUpdateContext() = default;
    virtual bool stillShown() const = 0;
    // The update dialog; true when the user chose to download. Dismissed any
    // other way than with its download button, it answers false.
    virtual QCoro::Task<bool> showUpdateDialog(AppUpdateInfo info) = 0;
    // The failure dialog; true when the user chose the download page.
    virtual QCoro::Task<bool> showFailureDialog(QString message) = 0;
    // The screen's one transient notice: a new one replaces what shows.
    virtual void showNotice(const QString &text, qint64 durationMs) = 0;
    virtual void hideNotice() = 0;
};

class AppUpdate final {
public:
    AppUpdate() = delete;

    static constexpr qint64 kManifestTimeoutMs = 10'000;
    static constexpr qint64 kCheckingNoticeMs = 15'000;
    static constexpr qint64 kUpToDateNoticeMs = 2'000;
    // A prompt put off is asked again after this long.
    static constexpr qint64 kDismissForMs = 259'200'000;
    static constexpr const char *kDismissedVerKey = "app_update_dismissed_ver";
    static constexpr const char *kDismissedAtKey = "app_update_dismissed_at";
    // The manifest's entry that this build reads, and the platform the
    // rollout gate is asked about.
    static constexpr const char *kPlatform = "windows";

    // Fails with AppUpdateCheckError.
    static QCoro::Task<AppUpdateInfo> check();
    // Once per process, failures in the log only. A null context is a
    // screen that is no longer shown.
    static QCoro::Task<> autoCheckOnce(std::shared_ptr<AppUpdateContext> context);
    // One at a time; shows what it found, failures included. Ignores the
    // rollout gate and the put-off prompt, and changes neither.
    static QCoro::Task<> manualCheck(std::shared_ptr<AppUpdateContext> context);

    // True only when both this version and the build stamp normalise and
    // this one is later.
    static bool isNewer(const QString &version);
    // A version text as a 12-digit stamp yyyyMMddHHmm, or none.
    static std::optional<QString> normalizeVersion(const QString &text);

    // Hands an https address to the default browser; any other address is
    // refused (logged) and the download page opened instead. True when the
    // browser could be started.
    static bool openUrl(const QString &url);
    static bool openUpdate(const AppUpdateInfo &info);
    static bool openStore();

    static AppUpdateLatest &latest();
    // The download button's source text.
    static QString _goLabel();

    // The dismissal marks as stored: version (or "store") and time.
    static QString dismissedVersion();
    static qint64 dismissedAt();

    // Whether a manual check is running.
    static bool manualCheckRunning() { return _manualRunning; }

    // The stamp `check` and `isNewer` compare with: the build's own, unless
    // a test has set another.
    static QString _buildStamp();
    static void setBuildStampForTests(const QString &stamp);
    // Flags, the latest result and the stamp as in a fresh process.
    static void resetForTests();

private:
    static QCoro::Task<AppUpdateInfo> _fetchManifest();

    static bool _autoChecked;
    static bool _manualRunning;
    static std::optional<QString> _stampForTests;
};

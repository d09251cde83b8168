#pragma once

#include "cloud/app_user_session.h"
#include "home/home_page_state.h"
#include "screens/widgets/answer_dialog.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ClockTimer;
class QLabel;
class QPushButton;
class QStackedLayout;

// What the sign-in gate reaches outside itself: the two pages it shows, the
// refreshes after a restore and the clean-up steps of a sign-out. Tests
// replace entries (or wrap the standard ones to record their order).
struct AuthGateServices {
    // The operation the signed-out page calls once it holds a new session.
    using LoggedIn = std::function<QCoro::Task<>(AppUserSession session)>;

    // The signed-out page (the sign-in screen), given its onLoggedIn.
    std::function<QWidget *(LoggedIn onLoggedIn)> makeSignedOutPage{};
    // The home page for a session, with the gate's sign-out as onLogout.
    std::function<QWidget *(HomePage page)> makeHomePage{};
    // The two refreshes after a restore; an ordinary failure raises an
    // AppException, which the gate logs and lets pass.
    std::function<QCoro::Task<>()> refreshBoundUids{};
    std::function<QCoro::Task<>()> refreshProfile{};
    // Sign-out steps, in the order the gate runs them. The hotspot clean-up
    // is given the bound devices of the session being signed out.
    std::function<void()> clearSession{};
    std::function<QCoro::Task<>(QStringList boundUids)> clearLocalDeviceLink{};
    std::function<void()> clearSentryAlerts{};
    // The feedback tickets and unread count belong to the account leaving.
    std::function<void()> clearFeedback{};
    std::function<void()> appBadgeOnLogout{};
    // Gets the shared live player ready before the first live view.
    std::function<void()> warmSharedPlayer{};

    static AuthGateServices standard();
};

// Asks what to do about a device that another terminal has taken over.
// "在本机使用" accepts (claim it back), "知道了" and Escape reject. A click
// outside does not close it; it does not name the device.
class OwnershipLostDialog : public AnswerDialog {
    Q_OBJECT
public:
    explicit OwnershipLostDialog(QWidget *parent = nullptr);
    QPushButton *dismissButton() const { return _plain; }
    QPushButton *claimButton() const { return _default; }

protected:
    void retranslate() override;
};

// The sign-in gate: restores the saved session, then shows the sign-in
// screen or the home screen; takes over a new session from the one and signs
// out for the other. It is the one place that applies the lifecycle rules to
// device presence, and it asks the user about devices another terminal took
// over. One exists for the whole run after consent.
class AuthGate : public QWidget {
    Q_OBJECT
public:
    // How long the refreshes after a restore may keep the user waiting.
    static constexpr qint64 kRefreshLimitMs = 8'000;
    // In the background this long, presence pauses.
    static constexpr qint64 kBackgroundPresenceMs = 60'000;
    // A resume this soon after a pause is a focus blip, not a return.
    static constexpr qint64 kTransientResumeMs = 2'000;
    // For this long after the sign-in screen has taken the home screen's
    // place, the window takes no clicks, wheel turns or keys: they were
    // meant for the screen that went (a click on its way, a key typed before
    // the change could be seen).
    static constexpr qint64 kInputHoldMs = 500;

    explicit AuthGate(AuthGateServices services = AuthGateServices::standard(), QWidget *parent = nullptr);
    ~AuthGate() override;

    // ---- what the gate shows ------------------------------------------------
    bool restoring() const { return _restoring; }
    const std::optional<AppUserSession> &session() const { return _session; }
    // The page on screen: the progress page, the signed-out page or the home
    // page.
    QWidget *page() const { return _page; }

    // ---- operations -----------------------------------------------------------
    // Given to the signed-out page: shows the home page for the new session.
    QCoro::Task<> _handleLoggedIn(AppUserSession session);
    // Given to the home page: clears the session and what hangs on it, then
    // shows the signed-out page. Never fails towards its caller.
    QCoro::Task<> _handleLogout();
    // Each device number that ownershipLost delivers.
    void _onOwnershipLost(const QString &uid);
    // The gate's lifecycle handler; the lifecycle source calls it.
    void didChangeAppLifecycleState(AppLifecycleState state);

    // ---- state the tests read -----------------------------------------------
    bool ownershipDialogOpen() const { return _ownershipDialogOpen; }
    OwnershipLostDialog *ownershipDialog() const { return _ownershipDialog; }
    bool presencePausedInBackground() const { return _presencePausedInBackground; }
    bool backgroundTimerRunning() const;

private:
    static QCoro::Task<> _restoreSession(QPointer<AuthGate> self, std::shared_ptr<const AuthGateServices> services);
    static QCoro::Task<> _loggedIn(QPointer<AuthGate> self, AppUserSession session);
    static QCoro::Task<> _logout(QPointer<AuthGate> self, std::shared_ptr<const AuthGateServices> services,
                                 QStringList boundUids);
    // Shows what the fields say: progress, signed-out page or home page.
    void _showCurrent();
    void _setSession(std::optional<AppUserSession> session);
    void _onBackgroundTimeout();

    std::shared_ptr<const AuthGateServices> _services;
    std::optional<AppUserSession> _session;
    bool _restoring = true;
    std::optional<AppLifecycleState> _lastLifecycleState;
    std::optional<qint64> _lastLifecycleAt;  // wall-clock ms
    std::unique_ptr<ClockTimer> _backgroundTimer;
    bool _presencePausedInBackground = false;
    bool _ownershipDialogOpen = false;
    QPointer<OwnershipLostDialog> _ownershipDialog;

    QStackedLayout *_stack = nullptr;
    QPointer<QWidget> _page;
    bool _pageIsHome = false;
};

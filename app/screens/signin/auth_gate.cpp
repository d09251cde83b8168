/*
 * Decides which page fills the window (a progress ring, the sign-in page or the home page) and
 * moves the session between them. Restoring, signing in and signing out all end in _setSession,
 * which stores the session and has _showCurrent build a new page and retire the old one. The
 * coroutines behind these steps take a guarded pointer to the gate and not the gate itself,
 * because they can outlast it. The gate also follows the application's lifecycle to pause and
 * resume device presence, and asks the user what to do when a device has been taken over
 * elsewhere.
 */
#include "screens/signin/auth_gate.h"
#include "screens/signin/login_page.h"
#include "screens/widgets/answer_dialog.h"

#include "cloud/app_auth_api.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "playback/device_video_player_page_state.h"
#include "screens/home/home_shell.h"
#include "screens/widgets/app_theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <qcoro/qcorosignal.h>

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

// A ring with a turning arc, the gate's progress page while it restores.
class BusyRing : public QWidget {
public:
    explicit BusyRing(QWidget *parent) : QWidget(parent) {
        setFixedSize(40, 40);
        // A screen animation, not a wait of the application: the real timer.
        auto *timer = new QTimer(this);
        timer->setInterval(16);
        // 6 degrees every 16 ms makes a full turn in 60 steps, a little under a second.
        connect(timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 6) % 360;
            update();
        });
        timer->start();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
        QPen track(AppTheme::divider(), 4);
        p.setPen(track);
        p.drawEllipse(box);
        QPen arc(AppTheme::accent(), 4);
        arc.setCapStyle(Qt::RoundCap);
        p.setPen(arc);
        // Qt counts arcs in sixteenths of a degree, counter-clockwise. The minus sign therefore
        // makes the arc run clockwise, and 100 * 16 spans 100 degrees. One step after the start
        // the arc begins at -6 * 16 = -96.
        p.drawArc(box, -_angle * 16, 100 * 16);
    }

private:
    int _angle = 0;
};

// The page has no parent yet; adding it to the gate's stack gives it one.
QWidget *makeProgressPage() {
    auto *page = new QWidget;
    page->setObjectName(u"authRestoring"_s);
    AppTheme::fillBackground(page, AppTheme::surface());
    auto *layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(new BusyRing(page), 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

QCoro::Task<> refreshBoundUidsNow() { co_await AppAuthApi::refreshBoundUidsFromServer(); }
QCoro::Task<> refreshProfileNow() { co_await AppAuthApi::refreshProfile(); }

// Forgets the hotspot pair codes of the devices the signed-out account held.
// Counts the refreshes down and wakes the restore when both have ended or
// the time limit has come, whichever is first.
class RefreshJoin : public QObject {
    Q_OBJECT
public:
    // The count must equal the number of guardedRefresh calls that share this object. The time
    // limit runs from construction, so it covers the start of the refreshes too.
    explicit RefreshJoin(int pending) : _pending(pending) {
        _limit.setSingleShot(true);
        connect(&_limit, &ClockTimer::timeout, this, [this] {
            timedOut = true;
            settle();
        });
        _limit.start(AuthGate::kRefreshLimitMs);
    }
    // With two pending, the first call leaves 1 and the second settles. A refresh that ends after
    // the time limit still counts down, but settle then has nothing left to do.
    void oneDone() {
        if (--_pending == 0) settle();
    }

    bool settled = false;
    bool timedOut = false;

signals:
    void woke();

private:
    // The only place that emits woke. The flag is set first, so the signal goes out once even when
    // the limit and the last refresh come close together.
    void settle() {
        if (settled) return;
        settled = true;
        _limit.stop();
        emit woke();
    }
    int _pending;
    ClockTimer _limit;
};

// One refresh behind its guard: an ordinary failure is logged and lets the
// other refresh and the start go on; programming faults pass through.
QCoro::Task<> guardedRefresh(QString name, std::function<QCoro::Task<>()> refresh, std::shared_ptr<RefreshJoin> join) {
    // The parameters are taken by value, so the coroutine keeps the callback and the join alive
    // for as long as the refresh runs, even after the restore has stopped waiting.
    try {
        co_await refresh();
    } catch (const AppException &e) {
        appPrint(u"[AUTH] refresh "_s + name + u" failed (放行,用本地缓存): "_s + e.message());
    }
    // Reached after a success and after a logged failure: a refresh that failed counts as finished
    // and does not hold the start until the time limit.
    join->oneDone();
}

}  // namespace

// ---- services -------------------------------------------------------------

AuthGateServices AuthGateServices::standard() {
    AuthGateServices s;
    s.makeSignedOutPage = [](LoggedIn onLoggedIn) -> QWidget * {
        // The login page's callback returns nothing while onLoggedIn returns a task, so the task
        // is started here without anyone waiting for it.
        return new LoginPage([onLoggedIn](AppUserSession session) { startDetached(onLoggedIn(std::move(session))); });
    };
    s.makeHomePage = [](HomePage page) -> QWidget * { return new HomeShell(std::move(page)); };
    s.refreshBoundUids = [] { return refreshBoundUidsNow(); };
    s.refreshProfile = [] { return refreshProfileNow(); };
    s.clearSession = [] { AppAuthApi::clearSession(); };
    // Everything is cleared at once, so the uids handed over are not needed here.
    s.clearLocalDeviceLink = [](QStringList) { return LocalDeviceLink::clearAll(); };
    s.clearSentryAlerts = [] { SentryAlerts::clear(); };
    s.clearFeedback = [] { FeedbackApi::clear(); };
    // The icon badge follows push notifications, which this platform does
    // not deliver: there is nothing to clear.
    s.appBadgeOnLogout = [] {};
    s.warmSharedPlayer = [] { DeviceVideoPlayerPageState::_ensureSharedPlayer(); };
    return s;
}

// ---- the gate -------------------------------------------------------------

namespace {

// Runs `work` once, on the loop turn after the widget's first paint.
class AfterFirstPaint : public QObject {
public:
    // A child of the widget, so it goes with it if no paint ever comes.
    AfterFirstPaint(QWidget *widget, std::function<void()> work) : QObject(widget), _work(std::move(work)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && _work) {
            // Taking the filter off at the first paint keeps the work from being queued twice. The
            // event itself is let through, and the queued call runs only after control is back in
            // the event loop.
            watched->removeEventFilter(this);
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // The exchange empties _work before the call, so the work cannot be started
                    // again from within itself.
                    if (_work) std::exchange(_work, {})();
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<void()> _work;
};

// Pointer moves, focus changes and paints are not in the list and keep flowing during a hold.
// ShortcutOverride is, because Qt sends it ahead of the key press to ask who wants the key.
bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

// Drops the clicks, wheel turns and keys that reach one window until its
// time is over. Events already queued for the window and those the user made
// before the new screen could be seen arrive within it.
class InputHold : public QObject {
public:
    InputHold(QWidget *window, qint64 ms, QObject *parent) : QObject(parent), _window(window) {
        // A filter on the application sees events before the objects they are meant for, so one
        // filter covers the window and all its children.
        QCoreApplication::instance()->installEventFilter(this);
        _timer.setSingleShot(true);
        connect(&_timer, &ClockTimer::timeout, this, [this] {
            QCoreApplication::instance()->removeEventFilter(this);
            deleteLater();
        });
        _timer.start(ms);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // Once the window is gone nothing is held back any more, even if time is left.
        if (!_window || !isUserInput(event->type())) return false;
        // A dialog is a window of its own, so input to it passes. The check on the next line is
        // needed because input from the platform reaches the QWindow before any widget.
        if (watched->isWidgetType()) return static_cast<QWidget *>(watched)->window() == _window;
        if (watched->isWindowType()) return watched == _window->windowHandle();
        return false;
    }

private:
    QPointer<QWidget> _window;
    ClockTimer _timer;
};

}  // namespace

AuthGate::AuthGate(AuthGateServices services, QWidget *parent)
    : QWidget(parent),
      _services(std::make_shared<const AuthGateServices>(std::move(services))),
      _backgroundTimer(std::make_unique<ClockTimer>()) {
    setObjectName(u"AuthGate"_s);
    AppTheme::fillBackground(this, AppTheme::surface());
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    _backgroundTimer->setSingleShot(true);
    connect(_backgroundTimer.get(), &ClockTimer::timeout, this, [this] { _onBackgroundTimeout(); });
    // A page goes up before the restore starts, because the restore may wait for the network.
    _showCurrent();

    connect(&AppLifecycle::source(), &AppLifecycleSource::changed, this,
            [this](AppLifecycleState state) { didChangeAppLifecycleState(state); });
    // Warming loads the player engine and the libraries it brings: after the
    // gate's first frame, not before it.
    if (_services->warmSharedPlayer) new AfterFirstPaint(this, _services->warmSharedPlayer);
    connect(&DeviceStorageApi::ownershipLost(), &DeviceOwnershipChannel::lost, this,
            [this](const QString &uid) { _onOwnershipLost(uid); });
    // The task runs in place until it first has to wait. Without a stored session it does not wait
    // at all, and the sign-in page is already up when the constructor returns.
    startDetached(_restoreSession(QPointer<AuthGate>(this), _services));
}

AuthGate::~AuthGate() {
    // The timer and the subscriptions end with the gate; a dialog still open
    // goes with it.
    _backgroundTimer->stop();
}

bool AuthGate::backgroundTimerRunning() const { return _backgroundTimer->isActive(); }

// ---- restore ----------------------------------------------------------------

QCoro::Task<> AuthGate::_restoreSession(QPointer<AuthGate> self, std::shared_ptr<const AuthGateServices> services) {
    std::optional<AppUserSession> restored;
    try {
        restored = AppAuthApi::restoreSession();
    } catch (const AppException &) {
        // A store that cannot be read leaves the user signed out rather than
        // on the progress page for good.
        ErrorGuard::report(std::current_exception());
    }
    if (!self) co_return;
    if (!restored) {
        // Must be cleared before _setSession, or _showCurrent would build the progress page again.
        // The same order holds at the end of this function.
        self->_restoring = false;
        self->_setSession(std::nullopt);
        co_return;
    }

    // Two, for the two refreshes started next.
    auto join = std::make_shared<RefreshJoin>(2);
    startDetached(guardedRefresh(u"boundUids"_s, services->refreshBoundUids, join));
    startDetached(guardedRefresh(u"membership"_s, services->refreshProfile, join));
    // Refreshes that end without waiting have already emitted woke by now. Waiting for the signal
    // then would never end, hence the test.
    if (!join->settled) co_await qCoro(join.get(), &RefreshJoin::woke);
    // Running out of time cancels nothing: the refreshes hold the join themselves and go on in the
    // background.
    if (join->timedOut) appPrint(u"[AUTH] 启动纠正超过 8s 未返回,先用本地缓存进主页(后台继续)"_s);

    // A refresh may have replaced the session, so the current one is preferred and the restored
    // one is the fallback. It is copied because current() hands out a reference.
    const std::optional<AppUserSession> &current = AppAuthApi::current();
    const AppUserSession session = current ? *current : *restored;
    if (!self) co_return;
    self->_restoring = false;
    self->_setSession(session);
}

// ---- sign-in and sign-out ---------------------------------------------------

QCoro::Task<> AuthGate::_handleLoggedIn(AppUserSession session) {
    return _loggedIn(QPointer<AuthGate>(this), std::move(session));
}

// Does not suspend, so the page has been switched by the time the caller holds the task. If the
// gate is gone, nothing is shown.
QCoro::Task<> AuthGate::_loggedIn(QPointer<AuthGate> self, AppUserSession session) {
    if (self) self->_setSession(std::move(session));
    co_return;
}

// The uids are read now, while the gate is certain to exist; _logout itself works from the copy.
QCoro::Task<> AuthGate::_handleLogout() {
    return _logout(QPointer<AuthGate>(this), _services, _session ? _session->boundUids() : QStringList());
}

QCoro::Task<> AuthGate::_logout(QPointer<AuthGate> self, std::shared_ptr<const AuthGateServices> services,
                                QStringList boundUids) {
    // Every step runs even when the gate has gone meanwhile; a step that
    // fails is reported and the next one still runs. Devices bound since the
    // home page was made are in the current session.
    if (const std::optional<AppUserSession> &current = AppAuthApi::current()) boundUids += current->boundUids();
    // The list has to be complete before clearSession runs, since the current session is one of
    // its sources. For example, [A, B] from the page and [B, C] from the session give [A, B, C].
    boundUids.removeDuplicates();
    try {
        services->clearSession();
    } catch (...) {
        ErrorGuard::report(std::current_exception());
    }
    try {
        // The only step that waits. The gate may be destroyed meanwhile, which is why the pointer
        // is tested again at the end.
        co_await services->clearLocalDeviceLink(boundUids);
    } catch (...) {
        ErrorGuard::report(std::current_exception());
    }
    try {
        services->clearSentryAlerts();
    } catch (...) {
        ErrorGuard::report(std::current_exception());
    }
    try {
        // This callback may be left empty; the other steps are called without such a test and must
        // be set.
        if (services->clearFeedback) services->clearFeedback();
    } catch (...) {
        ErrorGuard::report(std::current_exception());
    }
    try {
        services->appBadgeOnLogout();
    } catch (...) {
        ErrorGuard::report(std::current_exception());
    }
    // Comes last, so the sign-in page appears only when the steps above have run.
    if (self) self->_setSession(std::nullopt);
}

// Builds a new page on every call, even when the session is equal to the one before.
void AuthGate::_setSession(std::optional<AppUserSession> session) {
    _session = std::move(session);
    _showCurrent();
}

void AuthGate::_showCurrent() {
    QWidget *next = nullptr;
    if (_restoring) {
        next = makeProgressPage();
    } else if (!_session) {
        QPointer<AuthGate> self(this);
        // The callback holds a guarded pointer, because a sign-in can finish after the gate has
        // been destroyed.
        next = _services->makeSignedOutPage([self](AppUserSession s) { return _loggedIn(self, std::move(s)); });
    } else {
        QPointer<AuthGate> self(this);
        const std::shared_ptr<const AuthGateServices> services = _services;
        const QStringList boundUids = _session->boundUids();
        // The sign-out callback carries its own reference to the services and a copy of the uids,
        // so the cleaning steps can run without the gate.
        HomePage home{.session = *_session,
                      .onLogout = [self, services, boundUids] { return _logout(self, services, boundUids); }};
        next = _services->makeHomePage(std::move(home));
    }
    // A factory may return null; an empty widget then keeps the stack from being without a page.
    if (!next) next = new QWidget;
    // Has to be worked out before _pageIsHome is overwritten on the next line. Going from the
    // progress page to the sign-in page does not count, because _pageIsHome is still false then.
    const bool leavingHome = _pageIsHome && !_session;
    _pageIsHome = !_restoring && _session.has_value();
    if (leavingHome) {
        appPrint(u"[AUTH] 已退出登录,回到登录页"_s);
        // Keeps clicks and keys meant for the home page from landing on the sign-in page that
        // takes its place.
        new InputHold(window(), kInputHoldMs, this);
    }
    QWidget *old = _page;
    // The new page is in place before the old one is taken out, so the stack is not empty in
    // between.
    _stack->addWidget(next);
    _stack->setCurrentWidget(next);
    _page = next;
    if (old) {
        // This only takes the page out of the layout. It stays a child of the gate, so it must be
        // hidden and deleted separately.
        _stack->removeWidget(old);
        // The old page may be the one whose sign-out is still returning.
        old->hide();
        old->deleteLater();
    }
    if (isVisible()) next->setFocus(Qt::OtherFocusReason);
}

// ---- devices taken over -------------------------------------------------------

void AuthGate::_onOwnershipLost(const QString &uid) {
    // A second loss while the dialog is open is dropped, not queued.
    if (_ownershipDialogOpen) return;
    _ownershipDialogOpen = true;
    auto *dialog = new OwnershipLostDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _ownershipDialog = dialog;
    // Runs for either answer, so the flag is cleared however the dialog ends. Only the claim
    // button's answer takes the device back, and it does so for the uid the dialog was opened for.
    connect(dialog, &QDialog::finished, this, [this, uid](int result) {
        _ownershipDialogOpen = false;
        if (result == QDialog::Accepted) DeviceStorageApi::claimOwnership(uid, u"user-button"_s);
    });
    // Returns at once and does not wait for the answer, which is why the open state is kept in a
    // member.
    dialog->open();
}

OwnershipLostDialog::OwnershipLostDialog(QWidget *parent) : AnswerDialog(u"ownershipLostDialog"_s, 420, parent) {
    _plain->setObjectName(u"dismissButton"_s);
    _default->setObjectName(u"claimButton"_s);
    // The two buttons become the dialog's result, which the gate reads when the dialog has
    // finished.
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    retranslate();
}

void OwnershipLostDialog::retranslate() {
    setTexts(::tr(u"设备已在另一台手机上使用"_s),
             ::tr(
        u"这台车载设备刚刚在另一台手机上打开，本机已自动断开，正在播放的最新视频也已停止，避免两台手机互相干扰。\n\n如需在本机继续使用，点「在本机使用」，另一台手机会收到同样的提示。"_s),
             ::tr(u"知道了"_s), ::tr(u"在本机使用"_s));
}

// ---- lifecycle ------------------------------------------------------------------

void AuthGate::didChangeAppLifecycleState(AppLifecycleState state) {
    const qint64 now = AppClock::nowMs();
    // -1 stands for the first change, which has no earlier one to measure from.
    const qint64 sincePrev = _lastLifecycleAt ? now - *_lastLifecycleAt : -1;
    // Only a resume that directly follows a pause can be transient. With the 2 s named in the log
    // text, a pause at 10000 and a resume at 11500 are 1500 ms apart and count; a resume at 13000
    // does not. The test for 0 rules out the first change and a clock that was set back.
    const bool transient = state == AppLifecycleState::resumed && _lastLifecycleState == AppLifecycleState::paused &&
                           sincePrev >= 0 && sincePrev < kTransientResumeMs;
    const QString name = AppLifecycle::name(state);
    appPrint(u"[LIFECYCLE] "_s + name + u" since_prev="_s + QString::number(sincePrev) + u"ms prev="_s +
             (_lastLifecycleState ? AppLifecycle::name(*_lastLifecycleState) : u"?"_s) +
             (transient ? u"  <<< TRANSIENT paused->resumed <2s (H2 命中：瞬时失焦误报 offline)"_s : QString()));
    // Stored only now, because the lines above compare against the previous state.
    _lastLifecycleState = state;
    _lastLifecycleAt = now;

    switch (state) {
    case AppLifecycleState::detached: {
        const QString reason = u"lifecycle-"_s + name;
        // This handler cannot wait, so both tasks are started and left to run.
        startDetached(DeviceStorageApi::stopActiveMonitor());
        startDetached(DeviceStorageApi::signalAllDevicesStopMedia(false, reason));
        DeviceStorageApi::broadcastAppOnline(false, reason);
        // Presence is paused right here, so the timer must not do it a second time. The flag lets
        // a later resume start presence again.
        _backgroundTimer->stop();
        _presencePausedInBackground = true;
        DeviceStorageApi::pauseAllPresence(true, u"lifecycle-detached"_s);
        break;
    }
    case AppLifecycleState::paused:
        lastAppPausedAtMs = now;
        // Downloads go on and nothing is told to stop: only presence pauses,
        // and only when the application stays away.
        appPrint(u"[LIFECYCLE] paused(downloading="_s + logFlag(DeviceStorageApi::downloadingUid.has_value()) +
                 u" monitoring="_s + logFlag(DeviceStorageApi::isMonitoring()) +
                 u") —— 不发任何停止命令,下载继续 | presence 将在 "_s +
                 QString::number(kBackgroundPresenceMs / 1000) + u"s 后停"_s);
        // _onBackgroundTimeout does the pausing, unless a resume or a detach stops the timer
        // first.
        _backgroundTimer->start(kBackgroundPresenceMs);
        break;
    case AppLifecycleState::resumed:
        // A short loss of focus gets no new grace period; the rest of this branch runs for a
        // transient resume as well.
        if (!transient) DeviceStorageApi::startConnectGrace();
        _backgroundTimer->stop();
        // Back before the timer fired, the flag is still false and presence was not interrupted,
        // so there is nothing to resume.
        if (_presencePausedInBackground) {
            _presencePausedInBackground = false;
            DeviceStorageApi::resumeAllPresence();
        }
        DeviceStorageApi::broadcastAppOnline(true, u"lifecycle-resumed"_s);
        break;
    // These change neither the timer nor presence. They have still been stored as the previous
    // state, so a resume straight after one of them is not transient.
    case AppLifecycleState::inactive:
    case AppLifecycleState::hidden:
        break;
    }
}

void AuthGate::_onBackgroundTimeout() {
    // Tells the next resume that presence has to be started again.
    _presencePausedInBackground = true;
    DeviceStorageApi::pauseAllPresence(false, u"background 60s"_s);
}

#include "auth_gate.moc"

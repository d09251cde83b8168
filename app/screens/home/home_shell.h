#pragma once

#include "home/home_collaborators.h"
#include "home/home_page_state.h"
#include "screens/widgets/answer_dialog.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class ClockTimer;
class DevicesSection;
class HomeBottomNav;
class HomeSnackBar;
class HomeWeakSignalNotice;
class LiveMonitorPage;
class MePage;
class Navigator;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QToolButton;
class ServicePage;

// Tells the user the support team has answered: the reply cut to six lines,
// "知道了" closes, "查看" closes and opens the feedback screen.
class NewReplyDialog : public AnswerDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 6;
    NewReplyDialog(QString replyText, int width, QWidget *parent);
    QPushButton *dismissButton() const { return _plain; }
    QPushButton *viewButton() const { return _default; }
    // The reply as shown: at most six lines at the dialog's width, the last
    // cut with "…" when there is more.
    const QString &shownText() const { return _shown; }

signals:
    void viewRequested();

protected:
    void retranslate() override;

private:
    QString _reply;
    QString _shown;
    int _textWidth;
};

// The signed-in screen: four sections chosen with a bottom bar (Video,
// Devices, Services, Me), the Video section's tabs over the latest-video view
// and the recordings of the current device, and the home screen's notices
// and dialogs. It is a view over the home controller, a child of this
// screen: it reads the controller's fields, calls its operations and rebuilds
// on its changes. It starts the controller, follows the application's
// lifecycle, and disposes of the controller when it goes.
class HomeShell : public QWidget {
    Q_OBJECT
public:
    // `startUp` false leaves the controller unstarted (no initState, no
    // first-frame start-up): tests fill its fields by hand.
    explicit HomeShell(HomePage page, HomeCollaborators collaborators = HomeCollaborators::standard(),
                       QWidget *parent = nullptr, bool startUp = true);
    ~HomeShell() override;

    HomePageState &state() { return *_state; }

    // Shows what the controller says now.
    void rebuild();

    // Parts, for tests.
    HomeBottomNav *bottomNav() const { return _nav; }
    QTabBar *tabBar() const { return _tabBar; }
    QWidget *videoTopBar() const { return _topBar; }
    QStackedWidget *sections() const { return _sections; }
    QStackedWidget *videoStack() const { return _video; }
    LiveMonitorPage *liveMonitor() const { return _live; }
    DevicesSection *devicesSection() const { return _devicesSection; }
    ServicePage *servicePage() const { return _service; }
    MePage *mePage() const { return _me; }
    // The sign-out button of the security centre open over this screen, or
    // null while none is open.
    QPushButton *logoutButton() const;
    // The tab that blinks for new Sentry clips, or empty.
    const QString &blinkingTabId() const { return _blinkTabId; }
    // The notices and the new-reply dialog on screen now, or null.
    HomeSnackBar *snackBar() const { return _snack; }
    HomeWeakSignalNotice *weakSignalNotice() const { return _weak; }
    NewReplyDialog *newReplyDialog() const { return _replyDialog; }
    // Shows a notice in the snack bar; the screens inside the home screen
    // (its recordings tabs) tell their outcomes through it too.
    void showNotice(const HomeNotice &notice);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void syncTabBar(const QList<ShellTab> &tabs, bool landscape);
    void syncVideo(const QList<ShellTab> &tabs);
    void rebuildNav();
    void hideNotice();
    void showWeakSignalNotice(quint64 handle, const HomeNotice &notice);
    void showNewReply(const FeedbackTicket &ticket, const FeedbackReply &reply);
    // The floating notices sit over the bottom bar, the snack bar above the
    // weak-signal notice when both show; over a page pushed on top of the
    // home screen they sit at its bottom.
    void placeNotices();
    // Where the notices show: the navigator holding this screen, so that they
    // stay in sight over a page pushed on top of it; outside a navigator,
    // this screen.
    QWidget *noticeHost();

    // A child of this screen, so that tests find it from the window.
    HomePageState *_state = nullptr;
    QMetaObject::Connection _lifecycleListener;
    bool _rebuilding = false;
    bool _rebuildAgain = false;
    bool _syncingTabs = false;
    std::optional<bool> _landscape;

    QStackedWidget *_sections = nullptr;
    QWidget *_videoSection = nullptr;
    QWidget *_topBar = nullptr;
    QTabBar *_tabBar = nullptr;
    QStackedWidget *_video = nullptr;
    LiveMonitorPage *_live = nullptr;
    // What each Video child shows, by index: "live", "empty", "text:<text>",
    // or the identity key of its recordings page.
    QStringList _videoKeys;
    QString _blinkTabId;
    DevicesSection *_devicesSection = nullptr;
    ServicePage *_service = nullptr;
    MePage *_me = nullptr;
    HomeBottomNav *_nav = nullptr;

    QPointer<Navigator> _noticeNav;
    QMetaObject::Connection _stackListener;
    QPointer<HomeSnackBar> _snack;
    bool _snackOutlivesScreen = false;
    QPointer<HomeWeakSignalNotice> _weak;
    QPointer<NewReplyDialog> _replyDialog;
};

// A dark rounded notice floating at the bottom of its host, centred and at
// most 560 wide; it follows the host's size and stays above the host's other
// children while it is up.
class FloatingNotice : public QWidget {
    Q_OBJECT
public:
    QWidget *host() const { return _host; }
    // Room kept free under it (the bottom bar).
    void setBottomInset(int inset);

protected:
    FloatingNotice(QWidget *host, qreal radius);
    // Whether it is up: only then does it follow its host.
    virtual bool up() const = 0;
    void place();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *_host;
    qreal _radius;
    int _bottomInset = 0;
};

// A short line at the bottom of the home screen that goes away by itself
// (after the notice's duration, else 4 s). A new line replaces the one
// showing.
class HomeSnackBar : public FloatingNotice {
    Q_OBJECT
public:
    static constexpr qint64 kDefaultMs = 4'000;
    explicit HomeSnackBar(QWidget *host);
    void showNotice(const QString &text, qint64 durationMs);
    QString text() const;
    // Left on its host, shown, when the screen that showed it goes: it stays
    // up for the rest of its time and then deletes itself.
    void outliveScreen();

protected:
    bool up() const override { return isVisible(); }

private:
    QLabel *_label;
    ClockTimer *_timer;
};

// The floating weak-signal notice: a signal icon, the text and a close
// button; it closes by itself after its duration. `closed` is announced once,
// however it closed.
class HomeWeakSignalNotice : public FloatingNotice {
    Q_OBJECT
public:
    HomeWeakSignalNotice(QWidget *host, quint64 handle, const QString &text, qint64 durationMs);
    quint64 handle() const { return _handle; }
    QString text() const;
    QToolButton *closeButton() const { return _close; }
    // Hides it, announces `closed` and lets it go.
    void dismiss();

signals:
    void closed(quint64 handle);

protected:
    bool up() const override { return !_closed; }

private:
    quint64 _handle;
    QLabel *_label;
    QToolButton *_close;
    ClockTimer *_timer;
    bool _closed = false;
};

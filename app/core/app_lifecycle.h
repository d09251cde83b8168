#pragma once

// The application's lifecycle as one stream of states, without widgets. The
// platform's own reports (the application's state, the main window being
// minimised, hidden or closed) come in through the note* calls; tests report
// states directly.

#include <QObject>
#include <QString>
#include <QtGlobal>

// The states themselves are declared with the home screen's state, which
// reacts to them as well; an opaque declaration is enough here.
// The application's lifecycle states as the platform reports them.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Wall-clock milliseconds of the last move to the background ("paused"), 0
// before the first. The sign-in gate sets it; the download lanes and the
// latest-video screen read it to tell whether a peer-to-peer failure
// happened while the application was in the background. Defined in
// app_lifecycle.cpp: one copy for both libraries.
extern qint64 lastAppPausedAtMs;

class AppLifecycleSource : public QObject {
    Q_OBJECT
public:
    explicit AppLifecycleSource(QObject *parent = nullptr);

    // The state last announced; resumed before any report.
    AppLifecycleState state() const;
    // Detached was announced: the application is ending and nothing follows.
    bool ended() const { return _ended; }

    // Announces `state` at once. A repeat of the current state, and anything
    // after detached, is dropped.
    void report(AppLifecycleState state);

    // ---- what the platform tells ---------------------------------------------
    // Qt's application state (focus of the application's windows).
    void noteApplicationState(Qt::ApplicationState state);
    // The main window is minimised or not shown at all: the application is in
    // the background whatever Qt's application state says.
    void noteWindowInBackground(bool inBackground);
    // The main window is being closed or the event loop is ending: detached,
    // at once and once.
    void noteWindowClosing();

    // The state the platform's inputs stand for.
    static AppLifecycleState map(Qt::ApplicationState applicationState, bool windowInBackground);

signals:
    void changed(AppLifecycleState state);

private:
    // Platform inputs tend to come in bursts (restoring a window reports its
    // new window state and then the application's activation): they are
    // settled once the burst has been handled, so that a return from the
    // background reads paused -> resumed, without an inactive in between.
    void scheduleSettle();
    void settle();

    int _state;  // AppLifecycleState
    bool _ended = false;
    Qt::ApplicationState _applicationState = Qt::ApplicationActive;
    bool _windowInBackground = false;
    bool _settleQueued = false;
};

class AppLifecycle final {
public:
    AppLifecycle() = delete;

    // The process's source.
    static AppLifecycleSource &source();
    // The platform's name of a state, as the log lines print it ("resumed").
    static QString name(AppLifecycleState state);
    // A fresh source (its listeners dropped) and lastAppPausedAtMs 0.
    static void resetForTests();
};

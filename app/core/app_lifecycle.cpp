/*
 * Turns Qt's application state and the main window's visibility into one stream of lifecycle
 * states. The note calls for those two inputs store what they are told and queue one settle on the
 * event loop. That settle maps the latest inputs and hands the result to report, which drops
 * repeats and emits. Closing the window skips the queue and reports at once.
 */
#include "core/app_lifecycle.h"

#include <QMetaObject>

using namespace Qt::Literals::StringLiterals;

qint64 lastAppPausedAtMs = 0;

namespace {

// Returns a reference to the pointer itself, so that source() can fill it on first use and
// resetForTests() can null it.
AppLifecycleSource *&current() {
    static AppLifecycleSource *s = nullptr;
    return s;
}

}  // namespace

AppLifecycleSource::AppLifecycleSource(QObject *parent)
    : QObject(parent), _state(int(AppLifecycleState::resumed)) {}

AppLifecycleState AppLifecycleSource::state() const { return AppLifecycleState(_state); }

void AppLifecycleSource::report(AppLifecycleState state) {
    if (_ended || int(state) == _state) return;
    _state = int(state);
    // Set before the signal goes out: a listener that reports again from inside changed() is
    // already turned away, as is a settle still in the queue.
    if (state == AppLifecycleState::detached) _ended = true;
    emit changed(state);
}

void AppLifecycleSource::noteApplicationState(Qt::ApplicationState state) {
    _applicationState = state;
    scheduleSettle();
}

void AppLifecycleSource::noteWindowInBackground(bool inBackground) {
    _windowInBackground = inBackground;
    scheduleSettle();
}

void AppLifecycleSource::noteWindowClosing() { report(AppLifecycleState::detached); }

AppLifecycleState AppLifecycleSource::map(Qt::ApplicationState applicationState, bool windowInBackground) {
    // Checked first, so a minimised window gives paused even while Qt still says
    // ApplicationActive.
    if (windowInBackground) return AppLifecycleState::paused;
    switch (applicationState) {
    case Qt::ApplicationActive:
        return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::paused;
    }
    return AppLifecycleState::inactive;
}

void AppLifecycleSource::scheduleSettle() {
    if (_settleQueued) return;
    _settleQueued = true;
    QMetaObject::invokeMethod(this, &AppLifecycleSource::settle, Qt::QueuedConnection);
}

void AppLifecycleSource::settle() {
    // Cleared before reporting, so that an input noted by a listener during the signal queues
    // another settle instead of being lost.
    _settleQueued = false;
    report(map(_applicationState, _windowInBackground));
}

AppLifecycleSource &AppLifecycle::source() {
    if (!current()) current() = new AppLifecycleSource;
    return *current();
}

QString AppLifecycle::name(AppLifecycleState state) {
    switch (state) {
    case AppLifecycleState::resumed:
        return u"resumed"_s;
    case AppLifecycleState::inactive:
        return u"inactive"_s;
    case AppLifecycleState::hidden:
        return u"hidden"_s;
    case AppLifecycleState::paused:
        return u"paused"_s;
    case AppLifecycleState::detached:
        return u"detached"_s;
    }
    return u"?"_s;
}

void AppLifecycle::resetForTests() {
    // A listener that outlived its test must not hear the next one.
    delete current();
    current() = nullptr;
    lastAppPausedAtMs = 0;
}

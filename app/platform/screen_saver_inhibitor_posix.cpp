/*
 * Turns a wake-lock switch into an asynchronous D-Bus call and reports the outcome through the
 * caller's callback. A set that needs no call, or arrives while one is pending, is answered before
 * it returns; otherwise the reply handler answers later. Both work on one shared state: set raises
 * the busy flag, and the handler lowers it and settles the cookie before answering.
 */
#include "platform/screen_saver_inhibitor.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>

#include <optional>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kService = u"org.freedesktop.ScreenSaver"_s;
const QString kPath = u"/org/freedesktop/ScreenSaver"_s;
const QString kInterface = u"org.freedesktop.ScreenSaver"_s;

std::string errorText(const QDBusError &error) {
    const QString text = error.message().isEmpty() ? error.name() : error.name() + u": "_s + error.message();
    return text.toStdString();
}

}  // namespace

// Shared with the reply handlers, which may outlive the inhibitor.
struct ScreenSaverInhibitor::State {
    // Present from a successful Inhibit until UnInhibit succeeds or the service proves to be gone.
    std::optional<uint> cookie;
    bool busy = false;
};

ScreenSaverInhibitor::ScreenSaverInhibitor(QDBusConnection bus)
    : _bus(std::move(bus)), _state(std::make_shared<State>()) {}

bool ScreenSaverInhibitor::holding() const { return _state->cookie.has_value(); }

void ScreenSaverInhibitor::set(bool on, WakeLock::Done done) {
    // Before the state check: while an Inhibit is unanswered, no cookie is
    // held yet, and "off" would seem done.
    if (_state->busy) {
        done("the previous screen saver call is still unanswered");
        return;
    }
    // The cookie's presence is the current state: off without a cookie (false == false), or on
    // with one, needs no call.
    if (on == _state->cookie.has_value()) {
        done({});
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, on ? u"Inhibit"_s : u"UnInhibit"_s);
    if (on)
        call << u"Veyra"_s << u"Playing or downloading video"_s;
    else
        call << *_state->cookie;
    _state->busy = true;
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, kCallTimeoutMs));
    // The watcher is its own context object, so destroying the inhibitor does not disconnect the
    // handler.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [state = _state, on, done = std::move(done)](QDBusPendingCallWatcher *w) {
                         w->deleteLater();
                         // Lowered before done runs, so a callback that calls set again is not
                         // turned away as busy.
                         state->busy = false;
                         if (w->isError()) {
                             const QDBusError error = w->error();
                             if (error.type() == QDBusError::ServiceUnknown) {
                                 // Nobody to ask: nothing is inhibited, nothing is held.
                                 state->cookie.reset();
                                 done({});
                             } else {
                                 // A failed UnInhibit keeps the cookie, so the next try returns it.
                                 done(errorText(error));
                             }
                             return;
                         }
                         if (on) {
                             const QDBusPendingReply<uint> reply = *w;
                             state->cookie = reply.value();
                         } else {
                             state->cookie.reset();
                         }
                         done({});
                     });
}

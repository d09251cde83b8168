#include "platform/keep_screen_on.h"

#include "core/app_log.h"
#include "core/error_guard.h"
#include "platform/wake_lock.h"

#include <qcoro/qcorosignal.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// Awaits one WakeLock::set, whose answer may come before set returns.
class PlatformSwitch {
public:
    explicit PlatformSwitch(bool on) : _on(on) {}

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> waiting) {
        auto state = _state;
        state->waiting = waiting;
        WakeLock::set(_on, [state](std::string error) {
            if (state->answered) return;
            state->answered = true;
            state->error = std::move(error);
            if (state->suspended) state->waiting.resume();
        });
        if (state->answered) return false;
        state->suspended = true;
        return true;
    }

    QString await_resume() const { return QString::fromStdString(_state->error); }

private:
    struct State {
        std::coroutine_handle<> waiting;
        bool suspended = false;
        bool answered = false;
        std::string error;
    };
    bool _on;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace

KeepScreenOn::Backend KeepScreenOn::backend = &KeepScreenOn::_platformSet;
QSet<QString> KeepScreenOn::_holders;
bool KeepScreenOn::_applied = false;
quint64 KeepScreenOn::_queued = 0;

EpochNotifier &KeepScreenOn::_answered() {
    static auto *notifier = new EpochNotifier();
    return *notifier;
}

QCoro::Task<QString> KeepScreenOn::_platformSet(bool on) { co_return co_await PlatformSwitch(on); }

QCoro::Task<> KeepScreenOn::acquire(QString name) {
    _holders.insert(name);
    co_await _apply();
}

QCoro::Task<> KeepScreenOn::release(QString name) {
    _holders.remove(name);
    co_await _apply();
}

// The wanted state is recorded as applied before the call, so changes made
// while it is under way compare against it and queue their own call only
// when the state flips again.
QCoro::Task<> KeepScreenOn::_apply() {
    const bool wanted = !_holders.isEmpty();
    if (wanted == _applied) co_return;
    _applied = wanted;
    const quint64 turn = _queued++;
    while (quint64(_answered().value()) != turn) co_await qCoro(&_answered(), &EpochNotifier::changed);

    QString error;
    try {
        auto call = backend(wanted);
        error = co_await std::move(call);
    } catch (...) {
        error = errorMessage(std::current_exception());
    }
    if (!error.isEmpty()) {
        // The platform stayed as it was. Recorded so that the next acquire or
        // release tries again, unless a later change is already queued: that
        // one's call decides the state the platform ends in.
        if (turn + 1 == _queued) _applied = !wanted;
        appPrint(u"[KeepScreenOn] set "_s + logFlag(wanted) + u" failed: "_s + error);
    }
    _answered().bump();
}

void KeepScreenOn::resetForTests() {
    _holders.clear();
    _applied = false;
    backend = &KeepScreenOn::_platformSet;
    _queued = 0;
    _answered().set(0);
}

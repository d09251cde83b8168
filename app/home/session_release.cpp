/*
 * Runs session disconnects as detached tasks that count themselves in and out of a shared group,
 * so a caller can wait for all of them up to a limit while late ones carry on.
 */
#include "home/session_release.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "messaging/app_mqtt_session.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

QCoro::Task<> runRelease(std::shared_ptr<SessionRelease> group, QPointer<AppMqttSession> session,
                         bool tearDownPresence, bool deleteAfter) {
    // Nothing may escape before the count drops, or waiters would sit out the full limit.
    if (session) {
        try {
            co_await session->disconnect(tearDownPresence);
        } catch (const std::exception &e) {
            group->errors << QString::fromUtf8(e.what());
        } catch (...) {
            group->errors << u"unknown error"_s;
        }
    }
    // Checked again because the session may have been destroyed during the wait.
    if (deleteAfter && session) session->deleteLater();
    --group->pending;
    emit group->changed();
}

}  // namespace

void SessionRelease::start(const std::shared_ptr<SessionRelease> &group, AppMqttSession *session,
                           bool tearDownPresence, bool deleteAfter) {
    // Counted before the task starts, since it may finish before startDetached returns.
    ++group->pending;
    startDetached(runRelease(group, QPointer<AppMqttSession>(session), tearDownPresence, deleteAfter));
}

QCoro::Task<bool> SessionRelease::waitAtMost(std::shared_ptr<SessionRelease> group, qint64 limitMs) {
    if (group->pending <= 0) co_return true;
    ClockTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &ClockTimer::timeout, group.get(), [raw = group.get()] {
        // Raising the signal wakes the loop below, which then sees the flag.
        raw->timedOut = true;
        emit raw->changed();
    });
    limit.start(limitMs);
    while (group->pending > 0 && !group->timedOut) co_await qCoro(group.get(), &SessionRelease::changed);
    co_return group->pending <= 0;
}

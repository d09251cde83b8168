#pragma once

#include "core/epoch_notifier.h"

#include <QSet>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>

// Keeps the display from turning off while at least one activity needs it
// (a clip or the live view playing, a download, a cloud clip played while it
// downloads). Each activity holds the lock under a name of its own, such as
// "download:" + its task's number; the names are a set, so acquiring a name
// twice and releasing it once lets go. The platform's wake lock is switched
// only when the first holder arrives and when the last one leaves. UI thread
// only.
class KeepScreenOn final {
public:
    KeepScreenOn() = delete;

    // Both complete after the platform call, if one was made, and never fail;
    // callers that need not wait start them with startDetached. The holder
    // set changes before the first suspension.
    static QCoro::Task<> acquire(QString name);
    // Releasing a name that is not held changes nothing.
    static QCoro::Task<> release(QString name);

    // Switches the platform's wake lock; the error text, or empty when it
    // took effect. Fixed to _platformSet; tests put a recording one here.
    using Backend = std::function<QCoro::Task<QString>(bool on)>;
    static Backend backend;
    // The platform's wake lock (platform/wake_lock.h).
    static QCoro::Task<QString> _platformSet(bool on);

    // Brings the platform in line with the holders, see the .cpp.
    static QCoro::Task<> _apply();

    static QSet<QString> _holders;
    // The wake-lock state last asked of the platform (or, after a failed
    // switch, the one the platform was left in).
    static bool _applied;

    // Forgets the holders and the applied state and puts back the platform
    // backend. Only between tests, with no switch under way.
    static void resetForTests();

private:
    // Platform calls run one at a time, in the order the changes were made:
    // each change takes a number, and waits until the calls before it are
    // answered.
    static quint64 _queued;
    static EpochNotifier &_answered();
};

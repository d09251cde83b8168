#pragma once

// Disconnecting a group of device sessions without letting a slow one hold
// up the caller: each disconnect runs on as its own task (the session object
// lives until it has finished), and the caller waits for the group at most a
// given time on the application clock.

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>

class AppMqttSession;

class SessionRelease : public QObject {
    Q_OBJECT
public:
    int pending = 0;
    bool timedOut = false;
    QStringList errors;

    // Starts `disconnect(tearDownPresence)` on the session; with
    // `deleteAfter` the session is deleted once its disconnect has finished.
    static void start(const std::shared_ptr<SessionRelease> &group, AppMqttSession *session, bool tearDownPresence,
                      bool deleteAfter);
    // True when every disconnect of the group finished within `limitMs`.
    static QCoro::Task<bool> waitAtMost(std::shared_ptr<SessionRelease> group, qint64 limitMs);

signals:
    void changed();
};

#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>

class ClockTimer;
class QTimer;

// Where the application reads time and arms its timers. Production uses the
// system clock; tests install a fake so that flows measured in minutes run in
// milliseconds.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Milliseconds since the Unix epoch.
    virtual qint64 wallMs() const = 0;
    // A monotonic reading in milliseconds; only differences mean anything.
    virtual qint64 monotonicMs() const = 0;
    // Arms `timer` to fire once after `ms`, replacing an earlier arming.
    virtual void arm(ClockTimer *timer, qint64 ms) = 0;
    virtual void disarm(ClockTimer *timer) = 0;
};

class AppClock final {
public:
    AppClock() = delete;

    // The installed source, for the thread that installs sources (the main
    // thread, a test's). Other threads read the time through nowMs() and
    // monotonicMs(): the source may be replaced and destroyed right after
    // this returns.
    static ClockSource &source();
    // Installs another source (tests); nullptr restores the system clock.
    // Returns once no other thread is still inside a call on the source it
    // replaced (a reading, an arming) and none can begin one, so that the
    // caller may destroy it. Only the pointer changes: a timer armed on the
    // previous source stays armed there until it is stopped or restarted, so
    // a source that goes away stops its timers itself. Never called from
    // inside a call on a source, nor while holding a lock such a call takes.
    static void install(ClockSource *source);

    // From any thread.
    static qint64 nowMs();
    static qint64 monotonicMs();
    // Local date and time of `nowMs()`.
    static QDateTime localNow();

    // Resumes the awaiting coroutine after `ms` on the current clock.
    static QCoro::Task<> sleep(qint64 ms);
};

// A timer on the application clock, the counterpart of QTimer.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    explicit ClockTimer(QObject *parent = nullptr);
    ~ClockTimer() override;

    void setSingleShot(bool singleShot) { _singleShot = singleShot; }
    bool isSingleShot() const { return _singleShot; }
    void setInterval(qint64 ms) { _interval = ms; }
    qint64 interval() const { return _interval; }
    bool isActive() const { return _active; }

    void start();
    void start(qint64 ms);
    void stop();

    // Calls `fn` once after `ms`, unless `context` is destroyed first. An
    // exception that escapes `fn` is reported as an uncaught error.
    static void singleShot(qint64 ms, QObject *context, std::function<void()> fn);

    // Called by the clock source when the armed time has come.
    void fire();

signals:
    void timeout();

private:
    friend class SystemClockSource;
    qint64 _interval = 0;
    bool _singleShot = false;
    bool _active = false;
    QTimer *_qtimer = nullptr;  // used by the system clock only
    ClockSource *_armedOn = nullptr;
};

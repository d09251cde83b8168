/*
 * Runs coroutines to their end from plain test code: a driver records the result in shared state
 * and quits a local event loop, which a deadline timer can also end. waitUntil and pumpEvents
 * process events in short slices instead.
 */
#include "support/task_runner.h"

#include <QThread>

namespace taskrunner_detail {
QCoro::Task<> driveVoid(QCoro::Task<> task, std::shared_ptr<VoidState> st) {
    try {
        co_await std::move(task);
    } catch (...) {
        st->error = std::current_exception();
    }
    st->done = true;
    if (st->loop) st->loop->quit();
}

void spin(bool &done, QEventLoop &loop, int timeoutMs) {
    // A task that ends without suspending is done before exec(), and a quit() that early would not
    // stop the loop.
    if (done) return;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    loop.exec();
}
}  // namespace taskrunner_detail

void runTask(QCoro::Task<> task, int timeoutMs) {
    auto st = std::make_shared<taskrunner_detail::VoidState>();
    QEventLoop loop;
    st->loop = &loop;
    auto driver = taskrunner_detail::driveVoid(std::move(task), st);
    taskrunner_detail::spin(st->done, loop, timeoutMs);
    // After a timeout the driver may still finish; the cleared pointer keeps it off the destroyed
    // loop.
    st->loop = nullptr;
    if (!st->done) throw TaskTimeout();
    if (st->error) std::rethrow_exception(st->error);
}

bool waitUntil(const std::function<bool()> &predicate, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!predicate()) {
        if (t.elapsed() >= timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

void pumpEvents(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } while (t.elapsed() < ms);
}

#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// Thrown into the test when a task does not finish within its time limit.
class TaskTimeout : public std::runtime_error {
public:
    TaskTimeout() : std::runtime_error("task did not finish within its time limit") {}
};

namespace taskrunner_detail {
template <typename T>
struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};
struct VoidState {
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<State<T>> st) {
    try {
        st->value.emplace(co_await std::move(task));
    } catch (...) {
        st->error = std::current_exception();
    }
    st->done = true;
    if (st->loop) st->loop->quit();
}
QCoro::Task<> driveVoid(QCoro::Task<> task, std::shared_ptr<VoidState> st);
void spin(bool &done, QEventLoop &loop, int timeoutMs);
}  // namespace taskrunner_detail

// Drives a coroutine on the Qt event loop until it finishes. Returns its
// value, rethrows its exception, or throws TaskTimeout after `timeoutMs` of
// real time.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 30000) {
    auto st = std::make_shared<taskrunner_detail::State<T>>();
    QEventLoop loop;
    st->loop = &loop;
    auto driver = taskrunner_detail::drive<T>(std::move(task), st);
    taskrunner_detail::spin(st->done, loop, timeoutMs);
    st->loop = nullptr;
    if (!st->done) throw TaskTimeout();
    if (st->error) std::rethrow_exception(st->error);
    return std::move(*st->value);
}

void runTask(QCoro::Task<> task, int timeoutMs = 30000);

// Processes events until `predicate` holds or `timeoutMs` of real time pass.
// The default is generous: it bounds only a failing wait, and a sanitizer
// build on a machine running many tests at once can lose seconds at a time.
bool waitUntil(const std::function<bool()> &predicate, int timeoutMs = 15000);
// Processes events for `ms` of real time.
void pumpEvents(int ms = 0);

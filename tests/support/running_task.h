#pragma once

#include "support/task_runner.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>

// Keeps the outcome of a task that the test does not await at once.
template <typename T>
QCoro::Task<> keepOutcome(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

// A task the test lets run while it changes the world underneath.
template <typename T>
struct Running {
    std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
    QCoro::Task<> driver;
    explicit Running(QCoro::Task<T> task) : driver(keepOutcome(std::move(task), out)) {}
    bool done() const { return out->has_value(); }
    T take() {
        EXPECT_TRUE(waitUntil([this] { return done(); }, 10'000));
        return out->value();
    }
};

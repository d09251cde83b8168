// KeepScreenOn's holder set and its calls to the platform, through a
// recording backend; the real platform backend where no session bus exists.
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "platform/keep_screen_on.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <coroutine>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// What the backend was asked, in order, and what it answers: each call takes
// the next scripted error (empty or none: success).
std::vector<bool> calls;
std::deque<QString> scriptedErrors;
int callsUnderWay = 0;
int mostUnderWay = 0;

QCoro::Task<QString> recordingBackend(bool on) {
    calls.push_back(on);
    if (scriptedErrors.empty()) co_return QString();
    const QString error = scriptedErrors.front();
    scriptedErrors.pop_front();
    co_return error;
}

// A backend whose calls stay unanswered until the test lets the oldest go.
std::deque<std::coroutine_handle<>> heldCalls;
struct HoldCall {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { heldCalls.push_back(h); }
    void await_resume() const noexcept {}
};
QCoro::Task<QString> slowBackend(bool on) {
    calls.push_back(on);
    mostUnderWay = std::max(mostUnderWay, ++callsUnderWay);
    co_await HoldCall{};
    --callsUnderWay;
    if (scriptedErrors.empty()) co_return QString();
    const QString error = scriptedErrors.front();
    scriptedErrors.pop_front();
    co_return error;
}
// Answers the oldest held call and lets the next queued one reach the backend.
void answerOldest() {
    ASSERT_FALSE(heldCalls.empty());
    auto h = heldCalls.front();
    heldCalls.pop_front();
    h.resume();
    pumpEvents();
}

class KeepScreenOnTest : public testing::Test {
protected:
    void SetUp() override {
        KeepScreenOn::resetForTests();
        LogBuffer::resetForTests();
        calls.clear();
        scriptedErrors.clear();
        heldCalls.clear();
        callsUnderWay = mostUnderWay = 0;
        KeepScreenOn::backend = recordingBackend;
    }
    void TearDown() override {
        while (!heldCalls.empty()) answerOldest();
        KeepScreenOn::resetForTests();
    }
    static void acquire(const QString &name) { runTask(KeepScreenOn::acquire(name)); }
    static void release(const QString &name) { runTask(KeepScreenOn::release(name)); }
};

struct Step {
    bool acquire;
    const char *name;
};

struct HolderCase {
    const char *what;
    std::vector<Step> steps;
    std::vector<bool> calls;
    bool on;
};

TEST_F(KeepScreenOnTest, SwitchesOnlyWhenTheFirstHolderArrivesAndTheLastLeaves) {
    const std::vector<HolderCase> cases = {
        {"A, B, release A: on once and stays", {{true, "A"}, {true, "B"}, {false, "A"}}, {true}, true},
        {"then release B: off", {{true, "A"}, {true, "B"}, {false, "A"}, {false, "B"}}, {true, false}, false},
        {"A twice, release once: off (a set)", {{true, "A"}, {true, "A"}, {false, "A"}}, {true, false}, false},
        {"release never held, nothing held", {{false, "A"}}, {}, false},
        {"release never held while A is held", {{true, "A"}, {false, "B"}}, {true}, true},
        {"off and on again", {{true, "A"}, {false, "A"}, {true, "download:7"}}, {true, false, true}, true},
    };
    for (const HolderCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const Step &s : c.steps) s.acquire ? acquire(QString::fromUtf8(s.name)) : release(QString::fromUtf8(s.name));
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(KeepScreenOn::_applied, c.on);
        EXPECT_EQ(KeepScreenOn::_holders.isEmpty(), !c.on);
    }
}

TEST_F(KeepScreenOnTest, AFailedSwitchIsLoggedAndTriedAgainOnTheNextChange) {
    scriptedErrors = {u"no display"_s};
    acquire(u"playback:1"_s);
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_FALSE(KeepScreenOn::_applied);
    EXPECT_TRUE(printed(u"[KeepScreenOn] set true failed: no display"_s));

    // A second holder changes the set: the switch is tried again.
    acquire(u"download:2"_s);
    EXPECT_EQ(calls, (std::vector<bool>{true, true}));
    EXPECT_TRUE(KeepScreenOn::_applied);

    scriptedErrors = {u"busy"_s};
    release(u"playback:1"_s);
    release(u"download:2"_s);
    EXPECT_EQ(calls, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(KeepScreenOn::_applied) << "the display stays on as the platform left it";
    EXPECT_TRUE(printed(u"[KeepScreenOn] set false failed: busy"_s));

    // Even a release of a name not held is a change that tries again.
    release(u"download:2"_s);
    EXPECT_EQ(calls, (std::vector<bool>{true, true, false, false}));
    EXPECT_FALSE(KeepScreenOn::_applied);
    EXPECT_EQ(printedCount(u"[KeepScreenOn]"_s), 2);
}

TEST_F(KeepScreenOnTest, ABackendThatThrowsCountsAsAFailure) {
    KeepScreenOn::backend = [](bool) -> QCoro::Task<QString> { throw std::runtime_error("gone"); };
    acquire(u"A"_s);
    EXPECT_FALSE(KeepScreenOn::_applied);
    EXPECT_TRUE(printed(u"[KeepScreenOn] set true failed: gone"_s));
}

// Changes made while a platform call is unanswered queue their own calls,
// which run one at a time in order; a failure with later calls queued behind
// it leaves the state to the last of them.
TEST_F(KeepScreenOnTest, CallsUnderWayRunOneAtATimeInOrder) {
    struct QueueCase {
        const char *what;
        std::deque<QString> errors;
        bool onAfter;
        std::vector<bool> callsAfterRelease;
    };
    const std::vector<QueueCase> cases = {
        {"all answered", {}, true, {true, false, true, false}},
        {"the first fails", {u"first"_s}, true, {true, false, true, false}},
        // The display is off already, as the platform was left.
        {"the last fails", {QString(), QString(), u"last"_s}, false, {true, false, true}},
    };
    for (const QueueCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        KeepScreenOn::backend = slowBackend;
        scriptedErrors = c.errors;
        startDetached(KeepScreenOn::acquire(u"A"_s));
        startDetached(KeepScreenOn::release(u"A"_s));
        startDetached(KeepScreenOn::acquire(u"A"_s));
        pumpEvents();
        EXPECT_EQ(calls, std::vector<bool>{true}) << "the later calls wait for the first answer";
        answerOldest();
        answerOldest();
        answerOldest();
        EXPECT_EQ(calls, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(mostUnderWay, 1);
        EXPECT_EQ(KeepScreenOn::_applied, c.onAfter);

        // The next change brings the platform where the holders say.
        scriptedErrors.clear();
        startDetached(KeepScreenOn::release(u"A"_s));
        while (!heldCalls.empty()) answerOldest();
        EXPECT_FALSE(KeepScreenOn::_applied);
        EXPECT_EQ(calls, c.callsAfterRelease);
        TearDown();
    }
}

#ifndef _WIN32
// Without a session bus there is no desktop to ask: the platform backend
// does nothing and reports no failure.
TEST_F(KeepScreenOnTest, WithoutASessionBusThePlatformSwitchDoesNothing) {
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    KeepScreenOn::resetForTests();
    acquire(u"A"_s);
    EXPECT_TRUE(KeepScreenOn::_applied);
    release(u"A"_s);
    EXPECT_FALSE(KeepScreenOn::_applied);
    EXPECT_FALSE(printed(u"[KeepScreenOn]"_s));
    if (!address.isNull()) qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    if (!runtime.isNull()) qputenv("XDG_RUNTIME_DIR", runtime);
}
#endif

}  // namespace

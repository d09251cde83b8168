/*
 * Keeps one provider routine for the whole process together with the pointer of its installer,
 * which decides whether a clear request counts.
 */
#include "home/log_feedback_context.h"

namespace {
struct HookState {
    const void *owner = nullptr;
    LogFeedbackContextHook::Provider provider;
};
HookState &hook() {
    static HookState s;
    return s;
}
}  // namespace

void LogFeedbackContextHook::set(const void *owner, Provider provider) {
    hook().owner = owner;
    hook().provider = std::move(provider);
}

void LogFeedbackContextHook::clearIfOwnedBy(const void *owner) {
    if (hook().owner != owner) return;
    hook().owner = nullptr;
    hook().provider = nullptr;
}

// The test for null is needed because an empty hook also stores null, and a null caller would
// otherwise pass as owner.
bool LogFeedbackContextHook::isOwnedBy(const void *owner) { return owner && hook().owner == owner; }

bool LogFeedbackContextHook::isSet() { return bool(hook().provider); }

std::optional<LogFeedbackContext> LogFeedbackContextHook::read() {
    if (!hook().provider) return std::nullopt;
    return hook().provider();
}

void LogFeedbackContextHook::resetForTests() { hook() = HookState{}; }

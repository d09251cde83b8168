/*
 * Keeps one process-wide record of libmpv calls, fed by a plain function that MpvLibrary calls
 * back. The UI thread and the workers share the variables under one mutex, and readers get copies.
 * The constructor empties the record before it installs the observer; the destructor removes the
 * observer first, then lets a held worker go and drops the rest.
 */
#include "support/mpv_call_log.h"

#include "playback/mpv_library.h"
#include "support/held_call.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace {

std::mutex g_lock;
std::vector<MpvCallLog::Entry> g_entries;
// Taken by copy under the lock: a worker may call it after the log is gone,
// and then returns at once.
std::function<void()> g_hold;
std::unique_ptr<HeldCall> g_held;

void observe(const MpvCallTime &call) {
    std::function<void()> hold;
    {
        const std::lock_guard lock(g_lock);
        g_entries.push_back({call.function, call.what ? call.what : "", call.observerThread});
        if (!call.observerThread && std::strcmp(call.function, "mpv_initialize") == 0) hold = g_hold;
    }
    // Runs after the lock is given up: a worker waiting here with g_lock held would block
    // release(), the very call that ends its wait.
    if (hold) hold();
}

}  // namespace

MpvCallLog::MpvCallLog() {
    {
        const std::lock_guard lock(g_lock);
        g_entries.clear();
    }
    MpvLibrary::observeCalls(&observe);
}

MpvCallLog::~MpvCallLog() {
    MpvLibrary::observeCalls(nullptr);
    release();
    const std::lock_guard lock(g_lock);
    g_entries.clear();
    g_hold = nullptr;
    g_held.reset();
}

std::vector<MpvCallLog::Entry> MpvCallLog::entries() const {
    const std::lock_guard lock(g_lock);
    return g_entries;
}

int MpvCallLog::lastOf(const std::string &function) const {
    const std::lock_guard lock(g_lock);
    // Counts down with a signed index, so an empty log starts at -1 and falls straight through.
    for (int i = int(g_entries.size()) - 1; i >= 0; --i)
        if (g_entries[size_t(i)].function == function) return i;
    return -1;
}

void MpvCallLog::holdInitialisation() {
    const std::lock_guard lock(g_lock);
    g_held = std::make_unique<HeldCall>();
    g_hold = g_held->holder();
}

void MpvCallLog::release() {
    const std::lock_guard lock(g_lock);
    if (g_held) g_held->release();
    // Later initialisations pass freely, while g_held stays so that holding() can still be asked.
    g_hold = nullptr;
}

bool MpvCallLog::holding() const {
    const std::lock_guard lock(g_lock);
    return g_held && g_held->held();
}

bool MpvCallLog::waitsForTheCore(const std::string &function) {
    static const std::set<std::string> waiting = {
        "mpv_create",           "mpv_initialize",       "mpv_terminate_destroy",   "mpv_set_option_string",
        "mpv_set_property_string", "mpv_command",       "mpv_observe_property",    "mpv_request_log_messages"};
    return waiting.count(function) > 0;
}

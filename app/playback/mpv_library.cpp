/*
 * Loads libmpv on the first request for its table, resolves the functions by name and hands out a
 * second table whose entries time each call before passing it on. The outcome, good or bad, is
 * kept in a function-local static and shared by later callers. Timed entries reach the real
 * functions through g_direct, so that pointer has to be set before the table is given out. An
 * observer can be installed or removed at any moment, independently of the loading.
 */
#include "playback/mpv_library.h"

#include <QStringLiteral>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Set only after a successful opening, so loaded() can answer without starting the load or waiting
// for it.
std::atomic<bool> opened{false};

// Stored with release and read with acquire: a clock that sees the observer also sees the thread
// id written before it, which is why the id itself can be relaxed.
std::atomic<MpvCallObserver> g_observer{nullptr};
std::atomic<std::thread::id> g_observerThread{};
// libmpv's own functions; the table `api` hands out calls them through the
// timing below.
const MpvApi *g_direct = nullptr;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The property or command a call names: its argument at `index` (a name, or
// an argument list whose first entry is the command).
template <int index, typename... Args>
const char *nameAt(Args... args) {
    // The branch not taken is discarded at compile time, so std::get is never instantiated with
    // -1.
    if constexpr (index < 0) {
        return nullptr;
    } else {
        const auto value = std::get<index>(std::tuple<Args...>(args...));
        // The const of `value` is part of the compared type. An argument list {"seek", "4.0000",
        // "absolute", null} yields "seek", while a plain name is returned as it is.
        if constexpr (std::is_same_v<decltype(value), const char **const>)
            return value ? value[0] : nullptr;
        else
            return value;
    }
}

// Times one call when an observer is installed; costs one atomic read when
// none is.
class CallClock {
public:
    // The observer is read once and kept for the whole call. One installed halfway through does
    // not receive a call without a start time, and one removed halfway through still gets its
    // report.
    CallClock(const char *function, const char *what)
        : _observer(g_observer.load(std::memory_order_acquire)), _function(function), _what(what) {
        if (_observer) _start = steadyNs();
    }
    ~CallClock() {
        if (!_observer) return;
        MpvCallTime call;
        call.function = _function;
        call.what = _what;
        call.observerThread = std::this_thread::get_id() == g_observerThread.load(std::memory_order_relaxed);
        call.startNs = _start;
        // Taken before the observer runs, so the observer's own work is not counted.
        call.durationNs = steadyNs() - _start;
        _observer(call);
    }
    // A copy would report the same call a second time when destroyed.
    CallClock(const CallClock &) = delete;
    CallClock &operator=(const CallClock &) = delete;

private:
    MpvCallObserver _observer;
    const char *_function;
    const char *_what;
    std::int64_t _start = 0;
};

// The table handed out: each entry calls libmpv's own through a clock.
const MpvApi *timedTable() {
    // Never freed, since players keep the pointer.
    auto *t = new MpvApi;
// The lambda captures nothing, which lets it convert to the field's plain function pointer; that
// is why it finds the real table through a global. The clock is destroyed after the return
// expression is evaluated, so it spans the call, also for functions that return void.
#define RAVO_TIMED(field, function, nameIndex)                            \
    t->field = [](auto... args) -> decltype(auto) {                       \
        const CallClock clock(function, nameAt<nameIndex>(args...));      \
        return g_direct->field(args...);                                  \
    }
    // The last number is the zero-based position of the name among the arguments, or -1 for none.
    // It is 1 right after the handle, and 2 in the asynchronous and observing calls, where the
    // reply id comes between.
    RAVO_TIMED(create, "mpv_create", -1);
    RAVO_TIMED(initialize, "mpv_initialize", -1);
    RAVO_TIMED(terminateDestroy, "mpv_terminate_destroy", -1);
    RAVO_TIMED(setOptionString, "mpv_set_option_string", 1);
    RAVO_TIMED(setPropertyString, "mpv_set_property_string", 1);
    RAVO_TIMED(setPropertyAsync, "mpv_set_property_async", 2);
    RAVO_TIMED(getPropertyString, "mpv_get_property_string", 1);
    RAVO_TIMED(getProperty, "mpv_get_property", 1);
    RAVO_TIMED(observeProperty, "mpv_observe_property", 2);
    RAVO_TIMED(command, "mpv_command", 1);
    RAVO_TIMED(commandAsync, "mpv_command_async", 2);
    // What gets reported here is the requested log level.
    RAVO_TIMED(requestLogMessages, "mpv_request_log_messages", 1);
    RAVO_TIMED(waitEvent, "mpv_wait_event", -1);
    RAVO_TIMED(setWakeupCallback, "mpv_set_wakeup_callback", -1);
    RAVO_TIMED(errorString, "mpv_error_string", -1);
    RAVO_TIMED(free, "mpv_free", -1);
    RAVO_TIMED(renderCreate, "mpv_render_context_create", -1);
    RAVO_TIMED(renderFree, "mpv_render_context_free", -1);
    RAVO_TIMED(renderRender, "mpv_render_context_render", -1);
    RAVO_TIMED(renderUpdate, "mpv_render_context_update", -1);
    RAVO_TIMED(renderSetUpdateCallback, "mpv_render_context_set_update_callback", -1);
    RAVO_TIMED(renderReportSwap, "mpv_render_context_report_swap", -1);
#undef RAVO_TIMED
    return t;
}

// Once opening has run, either the table is set or the error says why it is not.
struct Opening {
    const MpvApi *api = nullptr;
    QString error;
};

const Opening &opening() {
    // Threads that arrive during the first opening wait for it to finish. A failure is not retried
    // within the same process.
    static const Opening result = []() -> Opening {
        Opening out;
#ifdef _WIN32
        HMODULE handle = LoadLibraryW(L"libmpv-2.dll");
        if (!handle) {
            out.error = QStringLiteral("libmpv-2.dll: cannot be loaded");
            return out;
        }
        const auto symbol = [handle](const char *name) { return reinterpret_cast<void *>(GetProcAddress(handle, name)); };
#else
        void *handle = dlopen("libmpv.so.2", RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            // Reading dlerror also clears it, so the text is fetched once and kept for both the
            // test and the copy.
            const char *why = dlerror();
            out.error = why ? QString::fromLocal8Bit(why) : QStringLiteral("libmpv.so.2: cannot be opened");
            return out;
        }
        const auto symbol = [handle](const char *name) { return dlsym(handle, name); };
#endif
        auto *lib = new MpvApi;
        QString missing;
        // Casts each address to the slot's own function type. Only the first missing name is
        // remembered, for the error text.
        const auto resolve = [&](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol(name));
            if (!slot && missing.isEmpty()) missing = QString::fromLatin1(name);
        };
        resolve(lib->create, "mpv_create");
        resolve(lib->initialize, "mpv_initialize");
        resolve(lib->terminateDestroy, "mpv_terminate_destroy");
        resolve(lib->setOptionString, "mpv_set_option_string");
        resolve(lib->setPropertyString, "mpv_set_property_string");
        resolve(lib->setPropertyAsync, "mpv_set_property_async");
        resolve(lib->getPropertyString, "mpv_get_property_string");
        resolve(lib->getProperty, "mpv_get_property");
        resolve(lib->observeProperty, "mpv_observe_property");
        resolve(lib->command, "mpv_command");
        resolve(lib->commandAsync, "mpv_command_async");
        resolve(lib->requestLogMessages, "mpv_request_log_messages");
        resolve(lib->waitEvent, "mpv_wait_event");
        resolve(lib->setWakeupCallback, "mpv_set_wakeup_callback");
        resolve(lib->errorString, "mpv_error_string");
        resolve(lib->free, "mpv_free");
        resolve(lib->renderCreate, "mpv_render_context_create");
        resolve(lib->renderFree, "mpv_render_context_free");
        resolve(lib->renderRender, "mpv_render_context_render");
        resolve(lib->renderUpdate, "mpv_render_context_update");
        resolve(lib->renderSetUpdateCallback, "mpv_render_context_set_update_callback");
        resolve(lib->renderReportSwap, "mpv_render_context_report_swap");
        // A partial table is dropped as a whole, so callers need not test single entries for null.
        if (!lib->complete()) {
            delete lib;
            out.error = QStringLiteral("libmpv lacks ") + missing;
            return out;
        }
        // A plain pointer is enough: other threads get the table only through the static's guarded
        // initialisation, which comes after this write.
        g_direct = lib;
        out.api = timedTable();
        opened = true;
        return out;
    }();
    return result;
}

}  // namespace

// A new field has to be added here, to the resolve calls and to timedTable. This test sees only
// the direct table, so an entry forgotten in timedTable would be handed out as null.
bool MpvApi::complete() const {
    return create && initialize && terminateDestroy && setOptionString && setPropertyString && setPropertyAsync &&
           getPropertyString &&
           getProperty && observeProperty && command && commandAsync && requestLogMessages && waitEvent &&
           setWakeupCallback && errorString && free && renderCreate && renderFree && renderRender && renderUpdate &&
           renderSetUpdateCallback && renderReportSwap;
}

const MpvApi *MpvLibrary::api() { return opening().api; }

// Opens the library too if nothing has yet, so an empty text means that the table is there.
QString MpvLibrary::error() { return opening().error; }

bool MpvLibrary::loaded() { return opened.load(); }

void MpvLibrary::observeCalls(MpvCallObserver observer) {
    // The thread id goes first, so that the release store below publishes both.
    g_observerThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_observer.store(observer, std::memory_order_release);
}

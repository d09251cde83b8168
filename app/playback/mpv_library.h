#pragma once

// libmpv's C interface, opened the first time a player is made. The library
// and the ~230 shared libraries it brings are not linked into the app: the
// window appears without loading them, and a computer without libmpv shows a
// player error instead of failing to start.

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <QString>

#include <cstdint>

struct MpvApi {
    decltype(&mpv_create) create = nullptr;
    decltype(&mpv_initialize) initialize = nullptr;
    decltype(&mpv_terminate_destroy) terminateDestroy = nullptr;
    decltype(&mpv_set_option_string) setOptionString = nullptr;
    decltype(&mpv_set_property_string) setPropertyString = nullptr;
    decltype(&mpv_set_property_async) setPropertyAsync = nullptr;
    decltype(&mpv_get_property_string) getPropertyString = nullptr;
    decltype(&mpv_get_property) getProperty = nullptr;
    decltype(&mpv_observe_property) observeProperty = nullptr;
    decltype(&mpv_command) command = nullptr;
    decltype(&mpv_command_async) commandAsync = nullptr;
    decltype(&mpv_request_log_messages) requestLogMessages = nullptr;
    decltype(&mpv_wait_event) waitEvent = nullptr;
    decltype(&mpv_set_wakeup_callback) setWakeupCallback = nullptr;
    decltype(&mpv_error_string) errorString = nullptr;
    decltype(&mpv_free) free = nullptr;
    decltype(&mpv_render_context_create) renderCreate = nullptr;
    decltype(&mpv_render_context_free) renderFree = nullptr;
    decltype(&mpv_render_context_render) renderRender = nullptr;
    decltype(&mpv_render_context_update) renderUpdate = nullptr;
    decltype(&mpv_render_context_set_update_callback) renderSetUpdateCallback = nullptr;
    decltype(&mpv_render_context_report_swap) renderReportSwap = nullptr;

    bool complete() const;
};

// One libmpv call made through the table: libmpv's name of the function,
// the property or command it names (null where it names none; valid only
// during the observer's call), whether it ran on the thread that installed
// the observer, and when and for how long (steady clock, ns).
struct MpvCallTime {
    const char *function = nullptr;
    const char *what = nullptr;
    bool observerThread = false;
    std::int64_t startNs = 0;
    std::int64_t durationNs = 0;
};
using MpvCallObserver = void (*)(const MpvCallTime &call);

class MpvLibrary final {
public:
    MpvLibrary() = delete;
    // The table, or null when libmpv cannot be opened (see `error`). Opened
    // once and never closed. Safe from any thread.
    static const MpvApi *api();
    // Why `api` is null: the loader's own text; empty while it is not.
    static QString error();
    // Whether the library is already open (without opening it).
    static bool loaded();
    // Hands every call made through the table from now on to `observer`,
    // on the thread that made it, once the call has returned; null stops.
    // The thread that installs it is the one whose calls are marked (the UI
    // thread, in the benchmarks and tests that time what waits there).
    static void observeCalls(MpvCallObserver observer);
};

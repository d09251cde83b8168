#include "playback/mpv_library.h"

#include <QStringLiteral>

#include <atomic>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

std::atomic<bool> opened{false};

struct Opening {
    const MpvApi *api = nullptr;
    QString error;
};

const Opening &opening() {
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
            const char *why = dlerror();
            out.error = why ? QString::fromLocal8Bit(why) : QStringLiteral("libmpv.so.2: cannot be opened");
            return out;
        }
        const auto symbol = [handle](const char *name) { return dlsym(handle, name); };
#endif
        auto *lib = new MpvApi;
        QString missing;
        const auto resolve = [&](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol(name));
            if (!slot && missing.isEmpty()) missing = QString::fromLatin1(name);
        };
        resolve(lib->create, "mpv_create");
        resolve(lib->initialize, "mpv_initialize");
        resolve(lib->terminateDestroy, "mpv_terminate_destroy");
        resolve(lib->setOptionString, "mpv_set_option_string");
        resolve(lib->setPropertyString, "mpv_set_property_string");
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
        if (!lib->complete()) {
            delete lib;
            out.error = QStringLiteral("libmpv lacks ") + missing;
            return out;
        }
        out.api = lib;
        opened = true;
        return out;
    }();
    return result;
}

}  // namespace

bool MpvApi::complete() const {
    return create && initialize && terminateDestroy && setOptionString && setPropertyString && getPropertyString &&
           getProperty && observeProperty && command && commandAsync && requestLogMessages && waitEvent &&
           setWakeupCallback && errorString && free && renderCreate && renderFree && renderRender && renderUpdate &&
           renderSetUpdateCallback && renderReportSwap;
}

const MpvApi *MpvLibrary::api() { return opening().api; }

QString MpvLibrary::error() { return opening().error; }

bool MpvLibrary::loaded() { return opened.load(); }

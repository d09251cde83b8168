/*
 * Loads libmosquitto at run time and hands out a table of its functions. Both api and error go
 * through opened, which takes the current Opening, creating it under openingsMutex if there is
 * none, and runs openLibrary once under that Opening's own flag. A reset only puts a new Opening
 * in the current place, so the next call loads again while older tables stay usable.
 */
#include "messaging/mosquitto_library.h"

#include "core/app_log.h"

#include <QStringLiteral>

#include <atomic>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// One opening of the library. Never freed: links keep the table they were
// made with, also past a reset in tests.
struct Opening {
    explicit Opening(QString name) : fileName(std::move(name)) {}
    const QString fileName;
    std::once_flag once;
    const MosquittoApi *api = nullptr;
    QString error;
};

std::mutex openingsMutex;
std::atomic<Opening *> currentOpening{nullptr};

// Every opening made, the current one last (more than one only in tests).
std::deque<Opening> &openings() {
    // Allocated and never deleted, so it outlives static destruction at exit. Appending to a deque
    // doesn't move its elements, which keeps the Opening pointers valid.
    static auto *all = new std::deque<Opening>;
    return *all;
}

// The caller must hold openingsMutex, as the deque itself has no protection.
Opening *startOpening(const QString &fileName) {
    Opening *o = &openings().emplace_back(fileName);
    currentOpening.store(o, std::memory_order_release);
    return o;
}

Opening *current() {
    if (Opening *o = currentOpening.load(std::memory_order_acquire)) return o;
    std::lock_guard lock(openingsMutex);
    // Looks again under the lock, because another thread may have made the opening since the first
    // look.
    if (Opening *o = currentOpening.load(std::memory_order_acquire)) return o;
    return startOpening(MosquittoLibrary::defaultFileName());
}

void openLibrary(Opening &out) {
#ifdef _WIN32
    HMODULE handle = LoadLibraryW(reinterpret_cast<LPCWSTR>(out.fileName.utf16()));
    if (!handle) {
        out.error = QStringLiteral("libmosquitto could not be opened: ") + out.fileName +
                    QStringLiteral(": cannot be loaded");
        return;
    }
    const auto symbol = [handle](const char *name) { return reinterpret_cast<void *>(GetProcAddress(handle, name)); };
    const auto close = [handle] { FreeLibrary(handle); };
#else
    // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here with a
    // reason and not in the middle of a later call.
    void *handle = dlopen(out.fileName.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        out.error = QStringLiteral("libmosquitto could not be opened: ") +
                    (why ? QString::fromLocal8Bit(why) : out.fileName + QStringLiteral(": cannot be opened"));
        return;
    }
    const auto symbol = [handle](const char *name) { return dlsym(handle, name); };
    const auto close = [handle] { dlclose(handle); };
#endif
    auto *lib = new MosquittoApi;
    QString missing;
    const auto resolve = [&](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol(name));
        // Keeps only the first missing name, for the error text; the remaining lookups still run.
        if (!slot && missing.isEmpty()) missing = QString::fromLatin1(name);
    };
// The list in the header drives the table's members, these lookups and complete alike, so a
// function added there is covered in all three.
#define RAVO_MOSQUITTO_RESOLVE(member, name) resolve(lib->member, #name);
    RAVO_MOSQUITTO_FUNCTIONS(RAVO_MOSQUITTO_RESOLVE)
#undef RAVO_MOSQUITTO_RESOLVE
    if (!lib->complete()) {
        // Some other library under that name: nothing of it is used.
        delete lib;
        close();
        out.error = QStringLiteral("libmosquitto lacks ") + missing + QStringLiteral(" (") + out.fileName +
                    QStringLiteral(")");
        return;
    }
    // Seeds the library and sets up its TLS; once per process is enough
    // (it counts its callers), and nothing of it is undone before exit.
    const int rc = lib->libInit();
    if (rc != MOSQ_ERR_SUCCESS) {
        // The text is fetched through the table and copied into a QString, so this has to come
        // before the delete.
        out.error = QStringLiteral("libmosquitto could not be initialised: ") + QString::fromUtf8(lib->strerror(rc));
        delete lib;
        return;
    }
    // Set last, so a non-null api means every function was found and the initialisation succeeded.
    out.api = lib;
}

const Opening &opened() {
    Opening *o = current();
    // Threads that arrive during the loading wait here, so they read api and error only once these
    // are final. A failure is final as well: this opening is not tried again.
    std::call_once(o->once, [o] {
        openLibrary(*o);
        if (!o->api) appPrint(QStringLiteral("[MQTT-IO] ") + o->error + QStringLiteral("; MQTT links cannot connect"));
    });
    return *o;
}

}  // namespace

bool MosquittoApi::complete() const {
#define RAVO_MOSQUITTO_PRESENT(member, name) &&member
    // Expands to true && libInit && create and so on through the list, so one null member makes it
    // false.
    return true RAVO_MOSQUITTO_FUNCTIONS(RAVO_MOSQUITTO_PRESENT);
#undef RAVO_MOSQUITTO_PRESENT
}

const MosquittoApi *MosquittoLibrary::api() { return opened().api; }

QString MosquittoLibrary::error() { return opened().error; }

QString MosquittoLibrary::defaultFileName() {
#ifdef _WIN32
    return QStringLiteral("mosquitto.dll");
#else
    return QStringLiteral("libmosquitto.so.1");
#endif
}

void MosquittoLibrary::resetForTests(const QString &fileName) {
    std::lock_guard lock(openingsMutex);
    // Loads nothing yet; the library is opened by the next call of api or error.
    startOpening(fileName);
}

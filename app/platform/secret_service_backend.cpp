#include "platform/secret_service_backend.h"
#include "platform/session_bus.h"

#ifdef _WIN32
// Windows keeps secrets with DPAPI in SecretStore itself; the Secret Service
// does not exist there.
#else

#include <libsecret/secret.h>

#include <dlfcn.h>

#include <type_traits>

namespace secret_service {
namespace {

// libsecret, and the GIO and GObject it brings, are opened the first time a
// secret is asked for: linked into the app library they were loaded and
// relocated with it, before the first screen, which needs no secret. The
// types and constants come from the headers; every call goes through here.
struct Library {
    decltype(&g_bus_get_sync) busGet = nullptr;
    decltype(&g_dbus_connection_call_sync) call = nullptr;
    decltype(&g_variant_new) variantNew = nullptr;
    decltype(&g_variant_get) variantGet = nullptr;
    decltype(&g_variant_unref) variantUnref = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    decltype(&g_clear_error) clearError = nullptr;
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_free) free = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;

    bool complete() const {
        return busGet && call && variantNew && variantGet && variantUnref && objectUnref && clearError && store &&
               lookup && free && clear;
    }
};

// Null where libsecret is not installed; the store then keeps secrets in
// its file. Opened once and never closed: GLib's types cannot be unloaded.
const Library *library() {
    static const Library *const opened = []() -> const Library * {
        void *handle = dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (!handle) return nullptr;
        auto *lib = new Library;
        const auto resolve = [handle](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
        };
        resolve(lib->busGet, "g_bus_get_sync");
        resolve(lib->call, "g_dbus_connection_call_sync");
        resolve(lib->variantNew, "g_variant_new");
        resolve(lib->variantGet, "g_variant_get");
        resolve(lib->variantUnref, "g_variant_unref");
        resolve(lib->objectUnref, "g_object_unref");
        resolve(lib->clearError, "g_clear_error");
        resolve(lib->store, "secret_password_store_sync");
        resolve(lib->lookup, "secret_password_lookup_sync");
        resolve(lib->free, "secret_password_free");
        resolve(lib->clear, "secret_password_clear_sync");
        if (!lib->complete()) {
            delete lib;
            return nullptr;
        }
        return lib;
    }();
    return opened;
}

const SecretSchema *schema() {
    static const SecretSchema s = [] {
        SecretSchema made{};
        made.name = "com.veyra.client.Secret";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &s;
}

}  // namespace

bool available() {
    if (!sessionBusConfigured()) return false;
    const Library *lib = library();
    if (!lib) return false;
    GError *error = nullptr;
    GDBusConnection *bus = lib->busGet(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        lib->clearError(&error);
        return false;
    }
    // The type by its string: G_VARIANT_TYPE would call into GLib directly.
    const auto *boolReply = reinterpret_cast<const GVariantType *>("(b)");
    GVariant *reply = lib->call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", lib->variantNew("(s)", "org.freedesktop.secrets"), boolReply,
                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
        lib->variantGet(reply, "(b)", &owned);
        lib->variantUnref(reply);
    }
    lib->clearError(&error);
    lib->objectUnref(bus);
    return owned;
}

bool store(const std::string &key, const std::string &label, const std::string &value, std::string *errorText) {
    const Library *lib = library();
    if (!lib) {
        if (errorText) *errorText = "libsecret is not installed";
        return false;
    }
    GError *error = nullptr;
    const gboolean ok = lib->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                   "key", key.c_str(), nullptr);
    if (!ok && errorText) *errorText = error ? error->message : "unknown error";
    lib->clearError(&error);
    return ok;
}

std::optional<std::string> lookup(const std::string &key) {
    const Library *lib = library();
    if (!lib) return std::nullopt;
    GError *error = nullptr;
    gchar *value = lib->lookup(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    lib->clearError(&error);
    if (!value) return std::nullopt;
    std::string out(value);
    lib->free(value);
    return out;
}

void clear(const std::string &key) {
    const Library *lib = library();
    if (!lib) return;
    GError *error = nullptr;
    lib->clear(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    lib->clearError(&error);
}

}  // namespace secret_service
#endif

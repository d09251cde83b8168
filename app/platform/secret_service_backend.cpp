#include "platform/secret_service_backend.h"
#include "platform/session_bus.h"

#ifdef _WIN32
// Windows keeps secrets with DPAPI in SecretStore itself; the Secret Service
// does not exist there.
#else

#include <libsecret/secret.h>

namespace secret_service {
namespace {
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
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
}

bool store(const std::string &key, const std::string &label, const std::string &value, std::string *errorText) {
    GError *error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   value.c_str(), nullptr, &error, "key", key.c_str(), nullptr);
    if (!ok && errorText) *errorText = error ? error->message : "unknown error";
    g_clear_error(&error);
    return ok;
}

std::optional<std::string> lookup(const std::string &key) {
    GError *error = nullptr;
    gchar *value = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    g_clear_error(&error);
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
}

void clear(const std::string &key) {
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    g_clear_error(&error);
}

}  // namespace secret_service
#endif

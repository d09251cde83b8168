#pragma once

// libmosquitto's C interface, opened the first time an MQTT link is made.
// The library and the TLS libraries it brings (libssl, libcrypto) are not
// linked into the app: the first screen, which speaks no MQTT, appears
// without loading them, and a computer without libmosquitto fails its MQTT
// links with a reason instead of failing to start. Only the header is used at
// build time, for the types and constants.

#include <mosquitto.h>

#include <QString>

// The functions the MQTT link calls: the table's member, then the C name.
#define RAVO_MOSQUITTO_FUNCTIONS(X)                       \
    X(libInit, mosquitto_lib_init)                        \
    X(create, mosquitto_new)                              \
    X(destroy, mosquitto_destroy)                         \
    X(userDataSet, mosquitto_user_data_set)               \
    X(intOption, mosquitto_int_option)                    \
    X(usernamePwSet, mosquitto_username_pw_set)           \
    X(willSet, mosquitto_will_set)                        \
    X(tlsSet, mosquitto_tls_set)                          \
    X(tlsOptsSet, mosquitto_tls_opts_set)                 \
    X(tlsInsecureSet, mosquitto_tls_insecure_set)         \
    X(connectAsync, mosquitto_connect_async)              \
    X(reconnectAsync, mosquitto_reconnect_async)          \
    X(disconnect, mosquitto_disconnect)                   \
    X(publish, mosquitto_publish)                         \
    X(subscribe, mosquitto_subscribe)                     \
    X(loopRead, mosquitto_loop_read)                      \
    X(loopWrite, mosquitto_loop_write)                    \
    X(loopMisc, mosquitto_loop_misc)                      \
    X(socket, mosquitto_socket)                           \
    X(wantWrite, mosquitto_want_write)                    \
    X(strerror, mosquitto_strerror)                       \
    X(connectCallbackSet, mosquitto_connect_callback_set) \
    X(disconnectCallbackSet, mosquitto_disconnect_callback_set) \
    X(messageCallbackSet, mosquitto_message_callback_set) \
    X(logCallbackSet, mosquitto_log_callback_set)

struct MosquittoApi {
#define RAVO_MOSQUITTO_SLOT(member, symbol) decltype(&::symbol) member = nullptr;
    RAVO_MOSQUITTO_FUNCTIONS(RAVO_MOSQUITTO_SLOT)
#undef RAVO_MOSQUITTO_SLOT

    bool complete() const;
};

class MosquittoLibrary final {
public:
    MosquittoLibrary() = delete;
    // The table, or null when libmosquitto cannot be opened (see `error`).
    // Opened and initialised (mosquitto_lib_init) once and never closed; a
    // failure is logged once. Safe from any thread.
    static const MosquittoApi *api();
    // Why `api` is null, e.g. "libmosquitto could not be opened: ..."; empty
    // while it is not.
    static QString error();

    // "libmosquitto.so.1"
    static QString defaultFileName();
    // Forgets the opening so that the next `api` opens `fileName`. Tables
    // handed out before stay valid (a library is never closed).
    static void resetForTests(const QString &fileName = defaultFileName());
};

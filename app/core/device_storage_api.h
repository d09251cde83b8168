#pragma once

#include <QtGlobal>

// The process-wide hub of device services. It grows with the services that
// use it; at start-up it reads this installation's terminal id.
class DeviceStorageApi final {
public:
    DeviceStorageApi() = delete;

    static constexpr const char *kTerminalIdKey = "app.flag.terminal_id";

    // This installation's terminal id, 1..65535, drawn from a secure random
    // source on first use.
    static int _appSessionId();
    // Replaces the drawn id by the stored one, or stores the drawn one.
    static void loadAppFlag();

    static void resetForTests();
};

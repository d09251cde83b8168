/*
 * Answers from the environment and one stat call, without connecting; an address variable that is
 * set but empty counts as unset.
 */
#include "platform/session_bus.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

bool sessionBusConfigured() {
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

#pragma once

// What NetInterfaces needs of the operating system, one small set of calls
// per system: net_interfaces_posix.cpp and win32/net_interfaces_win32.cpp.
// Only standard C++ types cross here, so the Windows file needs nothing but
// the system's own headers. Texts are UTF-8.

#include <cstdint>
#include <string>
#include <vector>

namespace NetInterfacesOs {

// What the system says an interface is, where it says so.
enum class Kind { unknown, wifi, ethernet, cellular };

struct Entry {
    // The name a person knows the interface by: on Windows the adapter's
    // friendly name ("WLAN", "以太网"), elsewhere the system name.
    std::string name;
    // Left unknown where the name alone is to decide (Windows).
    Kind kind = Kind::unknown;
    bool loopback = false;
    // Each address in network byte order: 4 bytes (IPv4) or 16 (IPv6).
    std::vector<std::vector<std::uint8_t>> addresses;
};

// Every interface the system lists, down ones included. False with `error`
// set when the list cannot be read.
bool list(std::vector<Entry> *out, std::string *error);

}  // namespace NetInterfacesOs

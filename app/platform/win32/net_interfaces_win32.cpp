// The interface list on Windows: GetAdaptersAddresses, named by the
// adapters' friendly names ("WLAN", "以太网"), which is what the gate's name
// rules were written for; the kind is left unknown so the names alone decide.
#include "platform/net_interfaces_os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// A length of -1 makes both calls include the terminator: "WLAN" gives a size of 5, and the final
// resize cuts it to 4. A size of 1 is an empty text.
std::string utf8(const wchar_t *text) {
    if (!text) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(size_t(size - 1));
    return out;
}

// The system allocates the message, so it must be released with LocalFree. Inserts are ignored
// because no arguments are supplied for them. System messages end with a line break, which is
// trimmed.
std::string errorText(ULONG code) {
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = n ? utf8(text) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// Appends to `out` without clearing it, and leaves it untouched on failure. Having no adapters at
// all is success with nothing added.
bool NetInterfacesOs::list(std::vector<Entry> *out, std::string *error) {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The size asked for can grow between two calls when an adapter appears.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the needed size in `size`, and the next round allocates that
    // much. If the fourth try still overflows, it is reported as an error.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return true;
    if (rc != NO_ERROR) {
        if (error) *error = errorText(rc);
        return false;
    }
    // The nodes, names and addresses all lie inside `buffer`, so it must outlive this loop; what
    // goes into an entry is copied.
    for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); a; a = a->Next) {
        Entry e;
        e.name = utf8(a->FriendlyName);
        e.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR *sa = u->Address.lpSockaddr;
            if (!sa) continue;
            if (sa->sa_family == AF_INET) {
                const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
                const auto *b = reinterpret_cast<const std::uint8_t *>(&in->sin_addr);
                e.addresses.emplace_back(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
                const auto *b = reinterpret_cast<const std::uint8_t *>(&in6->sin6_addr);
                e.addresses.emplace_back(b, b + 16);
            }
        }
        // An adapter without addresses is listed too.
        out->push_back(std::move(e));
    }
    return true;
}

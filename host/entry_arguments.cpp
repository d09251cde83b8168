#include "entry_arguments.h"

#if defined(_WIN32)
#include "host_win32.h"
#endif

namespace hostentry {

std::vector<std::string> AppEntryArguments(int argc, const char *const *argv) {
#if defined(_WIN32)
    // What the C runtime made of the command line (argv in the code page of
    // the system) loses what that code page cannot hold.
    (void)argc;
    (void)argv;
    return winhost::EntryArgumentsUtf8();
#else
    std::vector<std::string> out;
    for (int i = 1; i < argc && argv; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
#endif
}

}  // namespace hostentry

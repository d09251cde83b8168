#pragma once

// The arguments the app library's entry receives: the command line after the
// program's own path, as UTF-8. Standard C++ (Win32 on Windows), no Qt, so
// that the Windows form is compiled and run without Qt for Windows too.

#include <string>
#include <vector>

namespace hostentry {

// On Windows the command line is read again from the process and split by
// the system's rules (winhost::EntryArgumentsUtf8): `argc` and `argv` are not
// used there, and an argument that is not valid UTF-16 becomes an empty text.
// Elsewhere the arguments are argv[1] to argv[argc - 1], as given.
std::vector<std::string> AppEntryArguments(int argc, const char *const *argv);

}  // namespace hostentry

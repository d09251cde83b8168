// A crash on purpose inside the app library, for the host's tests of its
// crash reports: a report must name these functions, follow the stack from
// them through the library (built without frame pointers where optimised)
// back to the event loop, and still be written when the stack cannot be
// followed. The program calls it only when a test asks for a crash
// (RAVO_HOST_TEST_CRASH); nothing else reaches it.

#include "core/host_interface.h"

#include <cstdint>

namespace CrashProbe {

// The sanitizers are kept out so that the processor itself faults; the
// address is volatile so that the compiler cannot see that it is 0.
__attribute__((noinline, visibility("default"), no_sanitize("address", "undefined"))) void faultInAppLibrary() {
    volatile std::uintptr_t address = 0;
    *reinterpret_cast<volatile int *>(address) = 1;
}

// Throws the stack and frame pointers away, then faults: whoever walks this
// stack meets memory that is not there right after the first frame, whether
// the function keeps a frame pointer (unoptimised builds) or not. It never
// returns, so the registers are never missed.
__attribute__((noinline, visibility("default"), no_sanitize("address", "undefined"))) void faultWithBrokenStack() {
#if defined(__x86_64__)
    asm volatile("movq $0x1000, %%rsp\n\tmovq $0x1000, %%rbp\n\tmovl $1, 0" ::: "memory");
#endif
    faultInAppLibrary();
}

__attribute__((noinline, visibility("default"))) void callIntoFault(int how) {
    if (how == kAppTestCrashBrokenStack) {
        faultWithBrokenStack();
    } else {
        faultInAppLibrary();
    }
    // Keeps the call from becoming a jump, so that this frame stays under
    // the fault.
    asm volatile("" ::: "memory");
}

}  // namespace CrashProbe

extern "C" __attribute__((visibility("default"))) void ravo_app_test_crash(int how) {
    CrashProbe::callIntoFault(how);
    asm volatile("" ::: "memory");
}

#include "core/allocator_settings.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool AllocatorSettings::apply() {
#if defined(__GLIBC__)
    // Setting the threshold at all ends its raising (and the trim
    // threshold's, which stays at its own 128 KiB start).
    return mallopt(M_MMAP_THRESHOLD, int(kMmapThresholdBytes)) == 1;
#else
    return false;
#endif
}

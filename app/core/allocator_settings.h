#pragma once

// The C allocator's settings for a program that plays video for hours.
//
// glibc gives a block of 128 KiB or more a mapping of its own, returned to
// the system when the block is freed; but a freed block above that threshold
// raises the threshold to its own size (up to 32 MiB). From then on a
// player's pictures (a camera's picture is 1 to 8 MB) and its decoder's
// buffers come from the heaps the threads share, up to eight per processor,
// and the room each freed one leaves there stays with the process. A
// half-hour of live views, camera switches and played clips grew by some
// 45 MiB every ten minutes that way, while the memory in use stayed at
// 26 MiB (docs/performance.md). The threshold is fixed where glibc starts
// it: large blocks always go back.
//
// The program itself ships with mimalloc on Linux (CMakeLists.txt), which
// serves every malloc of the process and keeps it as flat at less processor
// time; the setting then changes nothing. It holds wherever glibc's allocator
// serves a process that starts the client through its entry: the test
// programs of the release build. The builds without mimalloc gain nothing
// from it either: the sanitizer builds keep the sanitizers' allocator, and
// Windows its own C library's.

#include <cstddef>

namespace AllocatorSettings {

// Blocks of this size and above are mapped on their own.
inline constexpr std::size_t kMmapThresholdBytes = 128 * 1024;

// Sets them for the whole process, once, before the first player starts. The
// host has made the application object and a few threads by then: the
// setting holds for every thread from then on, and only blocks taken before
// it keep the rule they were taken under. A C library other than glibc keeps
// its own. True when they were set.
bool apply();

}  // namespace AllocatorSettings

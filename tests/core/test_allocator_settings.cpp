#include "core/allocator_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVO_ALLOCATOR_REPLACED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVO_ALLOCATOR_REPLACED 1
#endif

#if defined(__GLIBC__)
// Bytes in blocks that have a mapping of their own.
std::size_t mappedBytes() { return mallinfo2().hblkhd; }
#endif

}  // namespace

// A player frees its pictures all the time; the next ones must still get
// mappings of their own, or each freed one leaves its room in a heap.
TEST(AllocatorSettings, BlocksOfAPictureStayMappedAfterOneIsFreed) {
#if !defined(__GLIBC__) || defined(RAVO_ALLOCATOR_REPLACED)
    GTEST_SKIP() << "not glibc's allocator";
#else
    ASSERT_TRUE(AllocatorSettings::apply());
    // 1448x938 RGBX, a side camera's picture on a surface.
    constexpr std::size_t kPicture = 1448 * 938 * 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::size_t before = mappedBytes();
        void *picture = std::malloc(kPicture);
        ASSERT_TRUE(picture);
        std::memset(picture, round, kPicture);
        EXPECT_GE(mappedBytes(), before + kPicture) << "the picture came from a heap";
        std::free(picture);
        EXPECT_LT(mappedBytes(), before + kPicture) << "the freed picture stayed";
    }
    // Below the threshold blocks still come from the heaps.
    const std::size_t before = mappedBytes();
    void *small = std::malloc(AllocatorSettings::kMmapThresholdBytes / 2);
    ASSERT_TRUE(small);
    EXPECT_EQ(mappedBytes(), before);
    std::free(small);
#endif
}

#include "os/allocator.h"

#include <malloc.h>

namespace corvexa::os {

namespace {

// glibc's own ceiling for its adaptive threshold on 64-bit systems, and the top it then keeps.
constexpr int kLargestHeapBlock = 32 << 20;
constexpr int kKeptTop = 2 * kLargestHeapBlock;

}  // namespace

bool keep_large_blocks() {
    // Setting either turns glibc's adaptation off; both are set to where it would have ended.
    const bool threshold = ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock) == 1;
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, kKeptTop) == 1;
    return threshold && trim;
}

}  // namespace corvexa::os

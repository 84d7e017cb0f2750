/*
 * Caps glibc's malloc arenas, raising counts below 1 to 1; mallopt's result is ignored.
 */
#include "platform/system/Memory.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform::system {

void limitAllocatorHeaps(int heaps) {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, std::max(heaps, 1));
#else
  (void)heaps;
#endif
}

}  // namespace platform::system

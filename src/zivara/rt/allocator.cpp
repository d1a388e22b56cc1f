#include "zivara/rt/allocator.hpp"

#include <malloc.h>

namespace wevi_zivara::rt {

void keep_freed_memory_for_reuse() {
  // Blocks below 4 MiB come from the heap rather than from mappings of their own,
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // and a heap's free top goes back to the kernel only beyond 64 MiB.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace wevi_zivara::rt

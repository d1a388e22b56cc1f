#include "zivara/rt/allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace wevi_zivara::rt {
namespace {

constexpr std::size_t kMappedBlock = std::size_t{4} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void keep_freed_memory_for_reuse() {
  // Blocks below 4 MiB come from the heap rather than from mappings of their own,
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
  // and a heap's free top goes back to the kernel only beyond 64 MiB.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void advise_huge_pages(void* data, std::size_t size) noexcept {
  if (size < kMappedBlock) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
  // Only advice: a kernel without huge pages refuses it, and the writes fault as before.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace wevi_zivara::rt

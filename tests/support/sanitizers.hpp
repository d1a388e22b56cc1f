#pragma once
// Whether this test program runs under AddressSanitizer, with g++ or clang,
// and the memory it holds for tests that check memory stays flat.

#include <cstddef>
#include <fstream>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define WEVI_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEVI_TEST_ASAN 1
#endif
#endif
#ifdef WEVI_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace wevi_test {

#ifdef WEVI_TEST_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The process's resident bytes; under AddressSanitizer, whose quarantine
// keeps freed blocks resident, the bytes its live heap blocks hold instead.
inline std::size_t memory_in_use() {
#ifdef WEVI_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace wevi_test

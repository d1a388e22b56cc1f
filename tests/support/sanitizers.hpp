#pragma once
// Whether this test program runs under AddressSanitizer, with g++ or clang:
// its quarantine keeps freed blocks resident, so memory figures mean little.

namespace wevi_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace wevi_test

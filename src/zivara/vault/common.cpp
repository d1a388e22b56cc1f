#include "zivara/vault/common.hpp"

#include <string.h>

#include <openssl/crypto.h>

namespace wevi_zivara::vault {

// The C library's wipe, which the compiler keeps: every private file read wipes its
// buffers, and OpenSSL's would open libcrypto for a command that uses no crypto.
void secure_zero(void* data, std::size_t size) noexcept {
  if (size != 0) explicit_bzero(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_all_zero(ByteView bytes) noexcept {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes) acc |= b;
  return acc == 0;
}

}  // namespace wevi_zivara::vault

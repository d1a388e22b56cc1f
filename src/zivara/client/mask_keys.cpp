#include "zivara/client/mask_keys.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <utility>

namespace wevi_zivara::client {

std::optional<std::uint32_t> next_mask_key() {
  static constexpr std::size_t kKeysPerDraw = 128;
  thread_local std::array<std::uint32_t, kKeysPerDraw> pool{};
  thread_local std::size_t left = 0;
  if (left == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.data()), sizeof pool) != 1) return std::nullopt;
    left = kKeysPerDraw;
  }
  // Taken out of the pool, so no key is handed out twice.
  return std::exchange(pool[--left], 0);
}

}  // namespace wevi_zivara::client

#include "zivara/ws/mask_key.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#include <mutex>

namespace wevi_zivara::ws {

namespace {

struct MaskKeyPool {
  std::array<std::uint32_t, 64> keys{};
  std::size_t left = 0;
};

thread_local MaskKeyPool tl_mask_keys;

// Runs in the child's only thread, the one that called fork().
void forget_inherited_keys() { tl_mask_keys.left = 0; }

}  // namespace

std::optional<std::uint32_t> next_mask_key() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_inherited_keys); });
  MaskKeyPool& pool = tl_mask_keys;
  if (pool.left == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.keys.data()), sizeof pool.keys) != 1) return std::nullopt;
    pool.left = pool.keys.size();
  }
  const std::uint32_t key = pool.keys[--pool.left];
  pool.keys[pool.left] = 0;  // handed out once
  return key;
}

}  // namespace wevi_zivara::ws

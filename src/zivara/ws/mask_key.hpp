#pragma once
// Masking keys for client frames. Each key comes from OpenSSL's secure
// random source, drawn 64 keys at a time into a pool of the calling thread:
// one draw costs a few microseconds whatever its size, which per frame was a
// large part of a 64 KiB echo. A forked child empties the pool it inherited,
// so parent and child never send the same keys.
#include <cstdint>
#include <optional>

namespace wevi_zivara::ws {

// None when the random source fails (no key is ever made up).
std::optional<std::uint32_t> next_mask_key();

}  // namespace wevi_zivara::ws

#pragma once
// Mask keys for the controller's WebSocket frames: drawn from the random
// generator in blocks (one call for 128 keys, kept per thread, since a call
// per frame was a twentieth of a request's time), each key used once.
#include <cstdint>
#include <optional>

namespace wevi_zivara::client {

// The next key; none when the generator fails.
std::optional<std::uint32_t> next_mask_key();

}  // namespace wevi_zivara::client

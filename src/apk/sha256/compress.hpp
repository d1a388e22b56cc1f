// The two implementations of the compression function over whole blocks.
// Internal to the digest; exposed so tests can check each one alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wevi_apk::sha256::detail {

using CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

void compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count);
// Needs the SHA, SSSE3 and SSE4.1 instruction sets.
void compress_shani(uint32_t state[8], const uint8_t* blocks, size_t count);
bool shani_available();

// The one chosen for this CPU.
CompressFn best_compress();

}  // namespace wevi_apk::sha256::detail

// Any text decodes alike by the AVX2 path and the plain one (the same bytes
// or both refusing, never past the bound), and any bytes encode alike in
// both alphabets and read back as themselves.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_target.hpp"
#include "zivara/ws/addr/base64.hpp"
#include "zivara/ws/addr/base64_kernels.hpp"

namespace fuzz_base64 {

namespace k = wevi_zivara::ws::base64_kernels;
using wevi_zivara::ws::base64_decoded_bound;
using wevi_zivara::ws::base64_encoded_size;

namespace {

std::optional<std::vector<std::uint8_t>> decode(k::Kernel kernel, std::string_view text) {
  // Exactly the bound: the sanitizer sees any write past it.
  std::vector<std::uint8_t> out(base64_decoded_bound(text.size()));
  const auto n = k::decode_into(kernel, text, out.data());
  if (!n) return std::nullopt;
  if (*n > out.size()) std::abort();
  out.resize(*n);
  return out;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_base64)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (decode(k::Kernel::best, text) != decode(k::Kernel::scalar, text)) std::abort();

  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto* a : {&k::kStandard, &k::kUrlUnpadded}) {
    std::string plain(base64_encoded_size(size), '\0'), best(base64_encoded_size(size), '\0');
    plain.resize(k::encode_into(k::Kernel::scalar, bytes, plain.data(), *a));
    best.resize(k::encode_into(k::Kernel::best, bytes, best.data(), *a));
    if (best != plain) std::abort();
    const auto back = decode(k::Kernel::best, best);
    if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
  }
  return 0;
}

}  // namespace fuzz_base64

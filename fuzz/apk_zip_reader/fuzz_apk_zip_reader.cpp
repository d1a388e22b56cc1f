// The in-memory ZIP index and entry reads on arbitrary bytes. Nothing
// crashes; every successful read respects its cap; a named read returns the
// same bytes as a read of the position the name maps to.
#include <cstdint>
#include <cstdlib>

#include "apk/zip_reader/zip_reader.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_apk_zip_reader {

using namespace wevi_apk::zip_reader;

WEVI_FUZZ_TARGET(fuzz_apk_zip_reader)(const uint8_t* data, size_t size) {
  wevi_apk::Bytes bytes(data, size);
  auto index = ZipSliceIndex::parse(bytes);
  if (!index) return 0;
  constexpr uint64_t kCap = 1 << 20;
  size_t reads = 0;
  for (size_t i = 0; i < index->entries().size() && reads < 64; ++i, ++reads) {
    auto by_position = index->read_by_index_capped(i, kCap);
    if (by_position && by_position->size() > kCap) std::abort();
    const auto& name = index->entries()[i].name;
    auto position = index->position_of(name);
    if (!position) std::abort();
    if (*position == i) {
      auto by_name = index->read_entry_capped(name, kCap);
      if (by_name.has_value() != by_position.has_value()) std::abort();
      if (by_name && *by_name != *by_position) std::abort();
    }
  }
  return 0;
}

}  // namespace fuzz_apk_zip_reader

// The binary XML readers on arbitrary bytes. Nothing crashes; permissions
// come out without duplicates; the eager and the lazy string-pool readers
// agree.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "apk/axml/axml.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_apk_axml {

using namespace wevi_apk::axml;

WEVI_FUZZ_TARGET(fuzz_apk_axml)(const uint8_t* data, size_t size) {
  wevi_apk::Bytes bytes(data, size);
  if (auto m = parse_android_manifest(bytes)) {
    auto perms = m->permissions;
    std::sort(perms.begin(), perms.end());
    if (std::adjacent_find(perms.begin(), perms.end()) != perms.end()) std::abort();
    for (const auto& p : perms) {
      if (p.empty()) std::abort();
    }
  }
  parse_xml_drawable_refs(bytes);
  auto eager = parse_string_pool(bytes, 0);
  auto lazy = StringPoolView::open(bytes, 0);
  if (eager.has_value() != lazy.has_value()) std::abort();
  if (eager) {
    if (eager->size() != lazy->size()) std::abort();
    for (size_t i = 0; i < eager->size(); ++i) {
      if ((*eager)[i] != lazy->at(i)) std::abort();
    }
  }
  return 0;
}

}  // namespace fuzz_apk_axml

// The resource table index on arbitrary bytes. Nothing crashes; resolutions
// of ids taken from the input terminate; an icon path always ends with a
// bitmap or XML extension; no localized label is blank; ids gathered during
// the walk have the candidates a later lookup finds.
#include <cstdint>
#include <cstdlib>

#include "apk/arsc/arsc.hpp"
#include "apk/base/text.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_apk_arsc {

using namespace wevi_apk;

WEVI_FUZZ_TARGET(fuzz_apk_arsc)(const uint8_t* data, size_t size) {
  Bytes bytes(data, size);
  auto index = arsc::ArscIndex::parse(bytes);
  if (index.size() == 0) return 0;
  // Ids as the packages of real tables number them, and raw words of the input.
  std::vector<uint32_t> ids = {0x7f010000, 0x7f020000, 0x7f030000, 0x01040000, 0x7f010001};
  for (size_t at = 0; at + 4 <= size && ids.size() < 64; at += 16) ids.push_back(le32(bytes, at));
  // Candidates gathered during the walk are those a later lookup finds.
  auto gathered = arsc::ArscIndex::parse(bytes, ids);
  for (uint32_t id : ids) {
    auto a = index.candidates(id), b = gathered.candidates(id);
    if (a.size() != b.size()) std::abort();
    for (size_t k = 0; k < a.size(); ++k) {
      if (a[k].kind != b[k].kind || a[k].ref != b[k].ref || index.text(a[k]) != gathered.text(b[k])) std::abort();
    }
  }
  for (uint32_t id : ids) {
    index.resolve_string(id, "zh-CN");
    index.resolve_string(id, std::nullopt);
    if (auto path = index.resolve_best_icon_path(id)) {
      std::string lower = ascii_lower(*path);
      if (!lower.ends_with(".png") && !lower.ends_with(".webp") && !lower.ends_with(".xml")) std::abort();
    }
    for (const auto& [locale, label] : index.resolve_localized_labels(id)) {
      if (!has_non_blank(label)) std::abort();
    }
  }
  return 0;
}

}  // namespace fuzz_apk_arsc

// The session content record readers on arbitrary text. The first byte picks
// the record, the rest is the text. Reading never crashes; the text and
// buffered readers agree; whatever reads writes back (compact, value form
// and, for the paths, indented) to an equal record. File entry lists are
// also sorted, which must keep every entry.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "proto/content/app_entry.hpp"
#include "proto/content/crop_rect.hpp"
#include "proto/content/file_entry.hpp"
#include "proto/content/known_paths.hpp"
#include "proto/content/system_telemetry.hpp"
#include "proto/content/terminal_summary.hpp"
#include "proto/content/ui_node.hpp"
#include "proto/json/record.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"

namespace fuzz_content_records {

namespace {

using namespace wevi_proto;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::expected<T, json::JsonError> read_buffered(std::string_view text) {
  json::Reader r(text, json::Reader::Source::Buffered);
  T v{};
  if (!json_read(r, v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

// Whether a record's written forms read back: a load that is not finite is
// written as null, which a reader refuses.
template <class T>
bool reads_back(const T& v) {
  if constexpr (std::is_same_v<T, ZivaraSystemTelemetry>) return std::isfinite(v.cpu_usage_pct);
  return true;
}

template <class T>
void round_trip(std::string_view text) {
  auto direct = json::read_text<T>(text);
  auto buffered = read_buffered<T>(text);
  check(direct.has_value() == buffered.has_value());
  if (!direct) {
    // A positional array with too many values: the buffered reader counts them.
    check(direct.error() == buffered.error() || !wevi_fuzz::whole_json(text) ||
          wevi_fuzz::counted_instead(direct.error(), buffered.error()));
    check(!direct.error().message.empty() && direct.error().position);
    return;
  }
  std::vector<std::string> forms = {json::write_text(*direct), json::dump_value(json::write_value(*direct))};
  if constexpr (std::is_same_v<T, KnownUserPaths>) forms.push_back(wevi_proto::json::write_pretty_text(*direct));
  for (const auto& f : forms) {
    auto back = json::read_text<T>(f);
    check(reads_back(*direct) ? back && *back == *direct : !back);
  }
  (void)json::debug_text(*direct);
  if constexpr (std::is_same_v<T, std::vector<ZivaraFileEntry>>) {
    std::vector<ZivaraFileEntry> sorted = *direct;
    sort_file_entries(sorted);
    check(sorted.size() == direct->size());
    for (std::size_t i = 1; i < sorted.size(); ++i) check(!file_entry_before(sorted[i], sorted[i - 1]));
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_content_records)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      round_trip<std::vector<ZivaraTerminalSummary>>(text);
      break;
    case 1:
      round_trip<ZivaraSystemTelemetry>(text);
      break;
    case 2:
      round_trip<std::vector<ZivaraFileEntry>>(text);
      break;
    case 3:
      round_trip<ZivaraFilesListing>(text);
      break;
    case 4:
      round_trip<std::vector<ZivaraAppEntry>>(text);
      break;
    case 5:
      round_trip<std::vector<UiNodeSummary>>(text);
      break;
    case 6:
      round_trip<KnownUserPaths>(text);
      break;
    case 7:
      round_trip<CropRect>(text);
      break;
  }
  return 0;
}

}  // namespace fuzz_content_records

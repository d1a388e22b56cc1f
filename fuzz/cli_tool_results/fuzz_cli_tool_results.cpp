// Bytes as one `tools/call` result into the command line's readers of replies: tool
// error extraction, the devices table, the ls lines, the picture of an image block, the
// crop rectangle and the recording after an input action. Nothing crashes or throws;
// every human line is valid UTF-8 free of control characters (C0, DEL, C1); an error is
// found exactly for an "isError" of true; a rectangle read from an array holds its
// numbers; the recording keeps the reply's token, and a picture it cannot write leaves
// the content as it was. The data directory and the picture's path lie under /proc,
// where nothing can be made: every write fails at once and no input touches the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/runner/listing.hpp"
#include "cli/runner/screen.hpp"
#include "cli/runner/steps.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_cli_tool_results {

using nlohmann::json;
namespace runner = wevi_cli::runner;
namespace uni = wevi_proto::unicode;

const std::filesystem::path kNowhere = "/proc/wevi-fuzz-nowhere";

void check_human_line(std::string_view line) {
  if (!uni::is_valid_utf8(line)) std::abort();
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0) std::abort();
  }
}

void check_tool_error(const json& result) {
  const auto error = runner::extract_tool_error(result);
  const bool flagged = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                       result["isError"].get<bool>();
  if (error.has_value() != flagged) std::abort();
  if (error) check_human_line(runner::tool_error_line(*error));
}

void check_rect(const json& value) {
  const auto rect = runner::parse_json_crop_rect_u32(&value);
  if (!rect || !value.is_array()) return;
  for (std::size_t i = 0; i < 4; ++i)
    if (value[i].get<std::uint64_t>() % (std::uint64_t{1} << 32) != (*rect)[i]) std::abort();
}

void check_recording(const json& result, const json& content) {
  wevi_cli::state::CliState state;
  json modified = content;
  const std::optional<std::string> picture = (kNowhere / "after.png").string();
  const auto failed = runner::handle_post_action_snapshot(result, picture, state, kNowhere, "h", modified);
  if (failed) {
    // Only a picture that was found can fail to be written, before the content changes.
    if (!runner::extract_image_bytes(result) || modified != content) std::abort();
  } else if (runner::extract_image_bytes(result)) {
    std::abort();
  }
  const auto token = runner::string_member(content, "next_snapshot_token");
  const auto* entry = state.latest_snapshot_for("h");
  if (token && !uni::trim_white_space(*token).empty()) {
    if (!entry || entry->snapshot_token != uni::trim_white_space(*token)) std::abort();
  } else if (entry) {
    std::abort();
  }
  // The printed line: control characters escaped by the JSON writer.
  for (const char c : runner::compact_json(modified))
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
}

WEVI_FUZZ_TARGET(fuzz_cli_tool_results)(const std::uint8_t* data, std::size_t size) {
  const json result = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (result.is_discarded()) return 0;
  check_tool_error(result);
  const json content = runner::structured_content(result);
  for (const auto& line : runner::device_table_lines(content, std::string("h"))) check_human_line(line);
  for (const auto& line : runner::ls_lines(content, std::nullopt)) check_human_line(line);
  check_rect(result);
  if (const json* crop = runner::find_member(content, "crop_rect")) check_rect(*crop);
  check_recording(result, content);
  return 0;
}

}  // namespace fuzz_cli_tool_results

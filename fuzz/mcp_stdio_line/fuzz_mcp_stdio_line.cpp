// The stdio servers' pre-checks and the launcher's credential parser: the pre-check's
// answer follows from size and the nesting rule alone, that rule (`check_json_depth`)
// agrees with its byte-by-byte form, and a parsed credential is two trimmed strings of
// the input's object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/mcp/fd_credential.hpp"
#include "app/mcp/stdio_protocol.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace fuzz_mcp_stdio_line {

namespace am = wevi_zivara_app_lib::mcp;
namespace uni = wevi_proto::unicode;

WEVI_FUZZ_TARGET(fuzz_mcp_stdio_line)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool deep = wevi_zivara::mcp_core::check_json_depth(text);
  if (deep != wevi_zivara::mcp_core::check_json_depth_plain(text)) std::abort();
  const auto rejected = am::precheck_stdio_message(text, true);
  const std::optional<std::string_view> expected = text.size() > am::kStdioMessageLimit ? am::kStdioTooLargeText
                                                   : deep ? std::optional(am::kStdioTooDeepText)
                                                          : std::nullopt;
  if (rejected != expected) std::abort();
  if (am::precheck_stdio_message(text, false) != am::kStdioTooLargeText) std::abort();
  if (const auto credential = am::parse_fd_credential(text)) {
    const auto& [host, pin] = *credential;
    if (uni::trim_white_space(host) != host || uni::trim_white_space(pin) != pin) std::abort();
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object() || !object.at("host_id").is_string() || !object.at("pin").is_string()) std::abort();
  }
  return 0;
}

}  // namespace fuzz_mcp_stdio_line

// The same bytes as an unknown tool name (a suggestion is a catalogue name or none), as
// a lower layer's error text (a classified error whose message is the trimmed text), and
// as JSON arguments: the digest does not depend on member order or the top-level
// "idem_key" and equals the literal one (canonical copy, compact text, SHA-256); the
// redacted copy holds no sealed secret and no bearer string.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "support/mcp_literal_digest.hpp"
#include "zivara/mcp_core/audit.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/idem.hpp"

namespace fuzz_mcp_core_inputs {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;

namespace {

// The compact text with every object's members in descending order.
std::string reversed_text(const json& v) {
  if (v.is_object()) {
    std::string out = "{";
    std::vector<std::pair<std::string, const json*>> members;
    for (const auto& [k, m] : v.items()) members.emplace_back(k, &m);
    std::reverse(members.begin(), members.end());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      out += json(members[i].first).dump() + ":" + reversed_text(*members[i].second);
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + reversed_text(v[i]);
    return out + "]";
  }
  return v.dump();
}

void check_redacted(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.find("enc:v1:") != std::string::npos || s.starts_with("Bearer ")) std::abort();
  } else if (v.is_structured()) {
    for (const auto& e : v) check_redacted(e);
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_mcp_core_inputs)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto s = mc::suggest_closest_mcp_tool(text))
    if (std::find(mc::kMcpToolNames.begin(), mc::kMcpToolNames.end(), *s) == mc::kMcpToolNames.end()) std::abort();

  const auto err = mc::McpStructuredError::from_backend_err(text, (size & 1) != 0);
  if (err.code.empty() || err.message != wevi_proto::unicode::trim_white_space(text) || err.details) std::abort();
  (void)err.to_mcp_tool_result();

  const json args = json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  const auto digest = mc::compute_canonical_args_digest("wevi_fs_write_text", args);
  if (digest != wevi_test::literal_args_digest("wevi_fs_write_text", args)) std::abort();
  const json reordered = json::parse(reversed_text(args), nullptr, false);
  if (reordered.is_discarded() || mc::compute_canonical_args_digest("wevi_fs_write_text", reordered) != digest)
    std::abort();
  if (args.is_object()) {
    json other_key = args;
    other_key["idem_key"] = "another key";
    if (mc::compute_canonical_args_digest("wevi_fs_write_text", other_key) != digest) std::abort();
  }
  check_redacted(mc::redact_sensitive_audit_value(args));
  (void)mc::wrap_ok_tool_result(args);
  return 0;
}

}  // namespace fuzz_mcp_core_inputs

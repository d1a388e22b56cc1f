#include "zivara/mcp_core/errors.hpp"

#include <array>
#include <utility>

#include "proto/unicode/utf8.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// Leading texts that name their own code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLeadingCodes{{
    {"AUTH_HOST_KEY_MISMATCH", "HOST_IDENTITY_MISMATCH"},
    {"HOST_IDENTITY_MISMATCH", "HOST_IDENTITY_MISMATCH"},
    {"INVALID_ARGUMENT", "INVALID_ARGUMENT"},
    {"MCP_SCOPE_DENIED", "MCP_SCOPE_DENIED"},
    {"CAPABILITY_UNSUPPORTED", "CAPABILITY_UNSUPPORTED"},
    {"AGENT_SHIELD_PAUSED", "AGENT_SHIELD_PAUSED"},
    {"PATH_TRAVERSAL_FORBIDDEN", "PATH_TRAVERSAL_FORBIDDEN"},
    {"FILESYSTEM_SCOPE_DENIED", "FILESYSTEM_SCOPE_DENIED"},
    {"HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED"},
    {"COORD_OUT_OF_BOUNDS", "COORD_OUT_OF_BOUNDS"},
    {"SESSION_TERMINAL_LIMIT", "SESSION_TERMINAL_LIMIT"},
    {"SESSION_LIMIT", "SESSION_LIMIT"},
    {"FILE_NOT_FOUND", "FILE_NOT_FOUND"},
    {"E2EE_REQUIRED", "E2EE_REQUIRED"},
}};

// The longest beginning made of A-Z, 0-9 and "_".
std::string code_word(std::string_view upper) {
  std::size_t n = 0;
  while (n < upper.size()) {
    const char c = upper[n];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) break;
    ++n;
  }
  return std::string(upper.substr(0, n));
}

bool is_missing_credentials(std::string_view t, std::string_view u) {
  // "AUTH_REQUIRED" is how our hosts ask for a PIN or token they were not given.
  if (starts_with_any(u, {"CREDENTIAL_REQUIRED", "PIN_OR_TOKEN_REQUIRED",
                          "UNAUTHORIZED:", "UNAUTHORIZED OR INVALID SECURITY PIN", "AUTH_REQUIRED"}))
    return true;
  if (u == "UNAUTHORIZED") return true;
  return starts_with_any(t, {"安全码或连接密码", "请输入安全码或连接密码", "被控端未设置安全码或连接密码"});
}

bool is_lost_session(std::string_view l) {
  return l == "disconnected" || l == "zivara connection closed" || l.starts_with("connection closed") ||
         l.starts_with("websocket closed") || l.find("connection reset") != std::string_view::npos ||
         l.find("broken pipe") != std::string_view::npos;
}

json text_block(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

}  // namespace

std::string indented_json(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

McpStructuredError McpStructuredError::new_error(std::string code, std::string message, bool retryable, bool dirty) {
  return McpStructuredError{std::move(code), std::move(message), retryable, dirty, std::nullopt};
}

McpStructuredError McpStructuredError::with_details(json value) && {
  details = std::move(value);
  return std::move(*this);
}

McpStructuredError McpStructuredError::from_backend_err(std::string_view text, bool dirty) {
  const std::string_view t = wevi_proto::unicode::trim_white_space(text);
  const std::string u = ascii_upper(t);
  const std::string l = vault_stores::ascii_lower(t);
  auto make = [&](std::string code, bool retryable, bool is_dirty) {
    return new_error(std::move(code), std::string(t), retryable, is_dirty);
  };
  for (const auto& [prefix, code] : kLeadingCodes)
    if (u.starts_with(prefix)) return make(std::string(code), false, false);
  if (starts_with_any(u, {"PERM_", "MODE_", "PLATFORM_"})) return make(code_word(u), false, false);
  if (l.starts_with("unsupported ") || l.find(": unsupported ") != std::string::npos)
    return make("INVALID_ARGUMENT", false, false);
  // Our host's wrong PIN or token texts begin "invalid_pin_or_token".
  if (u.starts_with("AUTH_FAILED") || u.starts_with("INVALID_PIN_OR_TOKEN")) return make("AUTH_FAILED", false, false);
  if (is_missing_credentials(t, u)) return make("CREDENTIAL_REQUIRED", false, false);
  if (is_lost_session(l)) return make("SESSION_LOST", true, dirty);
  return make("EXECUTION_FAILED", false, dirty);
}

json McpStructuredError::to_json() const {
  json e{{"code", code}, {"message", message}, {"retryable", retryable}, {"dirty", dirty}};
  if (details) e["details"] = *details;
  return e;
}

json McpStructuredError::to_mcp_tool_result() const {
  json payload{{"ok", false}, {"error", to_json()}};
  if (details && details->is_object()) {
    for (const char* key : {"did_you_mean", "snapshot_token"})
      if (auto it = details->find(key); it != details->end()) payload[key] = *it;
  }
  json content = json::array({text_block(indented_json(payload))});
  return json{{"isError", true}, {"content", std::move(content)}, {"structuredContent", std::move(payload)}};
}

json wrap_ok_tool_result(json value) {
  if (value.is_object()) {
    const auto mime = value.find("mime_type");
    const auto image = value.find("image_base64");
    if (mime != value.end() && mime->is_string() && mime->get_ref<const std::string&>() == "image/png" &&
        image != value.end() && image->is_string()) {
      json data = std::move(*image);
      value.erase("image_base64");
      json content = json::array({text_block(indented_json(value)),
                                  json{{"type", "image"}, {"data", std::move(data)}, {"mimeType", "image/png"}}});
      return json{{"isError", false}, {"content", std::move(content)}, {"structuredContent", std::move(value)}};
    }
  }
  json content = json::array({text_block(indented_json(value))});
  json out{{"isError", false}, {"content", std::move(content)}};
  // The MCP result schema allows only an object here.
  if (value.is_object()) out["structuredContent"] = std::move(value);
  return out;
}

}  // namespace wevi_zivara::mcp_core

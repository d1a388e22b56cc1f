// The tools' argument readers and the host permission check.
#include "zivara/mcp_core/args.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "proto/target/mcp_caps.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;
using wevi_proto::unicode::trim_white_space;

namespace {

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_drive(std::string_view s) {
  return s.size() == 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

}  // namespace

std::optional<std::uint64_t> optional_u64_arg(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> optional_string_arg(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> optional_bool_arg(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

ArgResult<double> required_f64(const json& args, std::string_view key) {
  if (const json* v = arg_member(args, key); v && v->is_number()) {
    const double d = v->get<double>();
    if (std::isfinite(d)) return d;
  }
  return std::unexpected(invalid_argument("missing or non-finite numeric argument " + in_quotes(key)));
}

ArgResult<std::string_view> required_str(const json& args, std::string_view key) {
  if (const json* v = arg_member(args, key); v && v->is_string() && !v->get_ref<const std::string&>().empty())
    return std::string_view(v->get_ref<const std::string&>());
  return std::unexpected(invalid_argument("missing or empty required string argument " + in_quotes(key)));
}

ArgResult<std::vector<std::string>> parse_optional_string_vec(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v || v->is_null()) return std::vector<std::string>{};
  if (!v->is_array()) return std::unexpected(invalid_argument(in_quotes(key) + " must be an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string())
      return std::unexpected(invalid_argument("all elements of " + in_quotes(key) + " must be strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ArgResult<std::unordered_map<std::string, std::string>> parse_optional_env_map(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  std::unordered_map<std::string, std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_object())
    return std::unexpected(
        invalid_argument(in_quotes(key) + " must be a JSON object mapping env var names to string values"));
  for (const auto& [k, value] : v->items()) {
    const std::string_view name = trim_white_space(k);
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
      return std::unexpected(invalid_argument("invalid environment variable name " + in_quotes(k)));
    std::string text;
    if (value.is_string())
      text = value.get<std::string>();
    else if (value.is_boolean() || value.is_number())
      text = value.dump();
    else
      return std::unexpected(invalid_argument("env[" + in_quotes(k) + "] must be a string"));
    out.insert_or_assign(std::string(name), std::move(text));
  }
  return out;
}

ArgResult<std::optional<McpControlMode>> parse_optional_fallback_mode(const json& args) {
  const json* v = arg_member(args, "fallback_mode");
  if (!v || !v->is_string()) return std::optional<McpControlMode>{};
  const std::string_view t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::optional<McpControlMode>{};
  if (t == "view") return std::optional(McpControlMode::View);
  if (t == "background") return std::optional(McpControlMode::Background);
  return std::unexpected(invalid_argument("fallback_mode must be 'view' or 'background', got " + in_quotes(t)));
}

std::expected<std::string, std::string> normalize_loopback_bind_ip(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return "127.0.0.1";
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (ascii_iequals(t, "localhost")) return "127.0.0.1";
  const std::string addr(t);  // inet_pton needs the end marked; an embedded NUL fails below
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  const bool whole = addr.find('\0') == std::string::npos;
  if (whole && ::inet_pton(AF_INET, addr.c_str(), bytes.data()) == 1) {
    if (bytes[0] == 127 && ::inet_ntop(AF_INET, bytes.data(), out.data(), out.size())) return std::string(out.data());
  } else if (whole && ::inet_pton(AF_INET6, addr.c_str(), bytes.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == kLoopback) return "::1";
  } else {
    return std::unexpected("invalid bind_ip " + in_quotes(text) + "; expected loopback IP such as 127.0.0.1 or ::1");
  }
  return std::unexpected("non-loopback bind_ip " + in_quotes(text) +
                         " is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)");
}

ArgResult<SplitDestination> split_zivara_dest_dir_and_filename(std::string_view path) {
  std::string q(trim_white_space(path));
  std::replace(q.begin(), q.end(), '\\', '/');
  while (!q.empty() && q.back() == '/') q.pop_back();
  if (q.empty() || q == "." || q == "~" || q == "..")
    return std::unexpected(invalid_argument("invalid remote file path " + in_quotes(path)));
  if (is_drive(q))
    return std::unexpected(invalid_argument("zivara file path " + in_quotes(path) + " names a drive root, not a file"));
  const auto slash = q.rfind('/');
  if (slash == std::string::npos) return SplitDestination{std::nullopt, q};
  const std::string name(trim_white_space(std::string_view(q).substr(slash + 1)));
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(invalid_argument("invalid filename in remote path " + in_quotes(path)));
  const std::string dir = q.substr(0, slash);
  if (dir.empty()) return SplitDestination{"/", name};
  if (dir == ".") return SplitDestination{std::nullopt, name};
  if (is_drive(dir)) return SplitDestination{dir + "/", name};
  return SplitDestination{dir, name};
}

std::expected<void, McpStructuredError> check_target_mcp_scope(const wevi_proto::ZivaraTargetSummary& target,
                                                               std::string_view scope) {
  // No record reads as MCP control switched off.
  const auto& mcp = target.capabilities.mcp;
  auto checked = wevi_proto::check_mcp_scope(mcp ? mcp : std::optional(wevi_proto::McpTargetCapabilities{}), scope);
  if (checked) return {};
  return std::unexpected(
      McpStructuredError::new_error(std::move(checked.error().code), std::move(checked.error().message), false, false));
}

McpStructuredError invalid_argument(std::string message) {
  return McpStructuredError::new_error("INVALID_ARGUMENT", std::move(message), false, false);
}

const json* arg_member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> trimmed_string(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::uint64_t> unsigned_arg(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace wevi_zivara::mcp_core

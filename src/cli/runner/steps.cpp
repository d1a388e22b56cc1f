#include "cli/runner/steps.hpp"

#include "cli/runner/host_failures.hpp"

#include "proto/unicode/hidden_controls.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/errors.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;
namespace uni = wevi_proto::unicode;

constexpr std::uint64_t kModeLeaseMs = 120000;

// "host_id" of the structured content when it is a string, else the given host.
std::optional<std::string> reported_host(const json& content, const std::optional<std::string>& given) {
  if (auto id = string_member(content, "host_id")) return id;
  return given;
}

bool mode_satisfied(std::string_view required, std::string_view current) {
  if (required == "operate") return current == "operate";
  if (required == "background") return current != "view";
  return true;
}

}  // namespace

std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_member(const json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> resolve_effective_host(const std::optional<std::string>& explicit_host,
                                                  const std::optional<std::string>& default_host) {
  if (explicit_host) {
    const auto trimmed = uni::trim_white_space(*explicit_host);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return default_host;
}

json structured_content(const json& result) {
  if (!result.is_object()) return nullptr;
  const auto it = result.find("structuredContent");
  return it == result.end() ? json(nullptr) : *it;
}

std::optional<ToolError> extract_tool_error(const json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto flag = result.find("isError");
  if (flag == result.end() || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  ToolError error{"EXECUTION_FAILED", "MCP tool execution failed", structured_content(result)};
  if (error.structured.is_object()) {
    const auto e = error.structured.find("error");
    if (e != error.structured.end() && e->is_object()) {
      if (auto code = string_member(*e, "code")) error.code = std::move(*code);
      if (auto message = string_member(*e, "message")) error.message = std::move(*message);
    }
  }
  // A host's text often begins with its own code ("FILESYSTEM_SCOPE_DENIED: path ..."),
  // which the lines that show the code would repeat.
  if (std::string_view rest = error.message;
      !error.code.empty() && rest.starts_with(error.code) && rest.substr(error.code.size()).starts_with(':')) {
    rest.remove_prefix(error.code.size() + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.empty()) error.message = std::string(rest);
  }
  return error;
}

asio::awaitable<std::expected<json, std::string>> call_for_content(Dispatcher& dispatcher, std::string name,
                                                                   json arguments) {
  const auto result = co_await dispatcher.call_tool(std::move(name), std::move(arguments));
  if (!result) co_return std::unexpected(result.error());
  if (const auto error = extract_tool_error(*result)) co_return std::unexpected(error->code + ": " + error->message);
  co_return structured_content(*result);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> ensure_connected_and_mode(
    Dispatcher& dispatcher, std::optional<std::string> host, std::optional<std::string> required_mode) {
  using Out = std::expected<std::optional<std::string>, std::string>;
  // Connects with the given arguments: the reported host, or the failure as text.
  auto connect = [&](json arguments) -> asio::awaitable<Out> {
    const auto content = co_await call_for_content(dispatcher, "wevi_connect", std::move(arguments));
    if (!content) co_return std::unexpected(content.error());
    co_return reported_host(*content, host);
  };
  if (host && !dispatcher.gui_http_proxy()) {
    json arguments{{"host_id", *host}};
    if (required_mode) arguments["mode"] = *required_mode;
    co_return co_await connect(std::move(arguments));
  }
  if (!required_mode) co_return host;
  json query = host ? json{{"host_id", *host}} : json::object();
  const auto caps = co_await dispatcher.call_tool("wevi_capabilities", std::move(query));
  if (!caps) co_return std::unexpected(caps.error());
  if (const auto error = extract_tool_error(*caps); error && error->code == "HOST_NOT_CONNECTED" && host) {
    json arguments{{"host_id", *host}, {"mode", *required_mode}, {"ttl_ms", kModeLeaseMs}};
    co_return co_await connect(std::move(arguments));
  }
  // Any other error reply is read as the capabilities: no mode there counts as "view".
  const json content = structured_content(*caps);
  const std::string current = string_member(content, "mode").value_or("view");
  const auto effective = reported_host(content, host);
  if (mode_satisfied(*required_mode, current)) co_return effective;
  json arguments{{"mode", *required_mode},
                 {"ttl_ms", kModeLeaseMs},
                 {"fallback_mode", current == "background" ? "background" : "view"}};
  if (effective) arguments["host_id"] = *effective;
  const auto set = co_await call_for_content(dispatcher, "wevi_set_mode", std::move(arguments));
  if (!set) co_return std::unexpected(set.error());
  co_return effective;
}

void report_tool_error(const ToolError& error, bool json_errors) {
  if (json_errors)
    print_json(error.structured);
  else
    print_line(stderr, tool_error_line(error));
}

std::string tool_error_line(const ToolError& error) {
  // A host's code may be the tool's code, which the message then no longer begins with.
  auto failure = host_failure_in(error.message);
  if (!failure) failure = host_failure_in(error.code + ": " + error.message);
  if (!failure) return "error [" + display_text(error.code) + "]: " + display_text(error.message);
  const std::string code = failure->code == error.code ? "" : failure->code + ": ";
  return "error [" + display_text(error.code) + "]: " + code + display_text(failure->sentence);
}

void report_error(std::string_view text) {
  const auto failure = host_failure_in(text);
  print_line(stderr,
             "error: " + (failure ? failure->code + ": " + display_text(failure->sentence) : display_text(text)));
}

asio::awaitable<std::optional<json>> call_step(RunnerContext& ctx, std::string name, json arguments, bool json_errors) {
  const auto result = co_await ctx.dispatcher.call_tool(std::move(name), std::move(arguments));
  if (!result) {
    report_error(result.error());
    co_return std::nullopt;
  }
  if (const auto error = extract_tool_error(*result)) {
    report_tool_error(*error, json_errors);
    co_return std::nullopt;
  }
  co_return structured_content(*result);
}

void print_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void print_json(const json& value) { print_line(stdout, wevi_zivara::mcp_core::indented_json(value)); }

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string display_text(std::string_view text) {
  const std::string valid = uni::from_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const uni::Decoded d = uni::decode_at(valid, i);
    if (d.value < 0x20 || (d.value >= 0x7F && d.value <= 0x9F))
      uni::append_utf8(0xFFFD, out);
    else if (!uni::is_hidden_control(d.value))  // direction marks, overrides and isolates are dropped
      out.append(valid, i, d.len);
    i += d.len;
  }
  return out;
}

}  // namespace wevi_cli::runner

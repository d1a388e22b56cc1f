// exec, ls and sys: one tool call each on a connected host.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "cli/runner/handlers.hpp"
#include "cli/runner/listing.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;
namespace uni = wevi_proto::unicode;

constexpr std::uint64_t kReconnectLeaseMs = 120000;

// The whole stream as UTF-8 text, or the reason it is not.
std::expected<std::string, std::string> read_all_text(std::FILE* stream) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto n = std::fread(buffer, 1, sizeof buffer, stream);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stream)) return std::unexpected(std::string(std::strerror(errno)));
  if (!uni::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::string, std::string> read_file_text(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  auto text = read_all_text(f);
  std::fclose(f);
  return text;
}

// The exit code of a result: an integer that fits 64 bits, reduced to its low 32 bits.
int exit_status_of(const json& content) {
  if (!content.is_object()) return 0;
  const auto it = content.find("exit_code");
  if (it == content.end()) return 0;
  if (it->is_number_integer()) return static_cast<int>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
  return 0;
}

void write_through(std::FILE* stream, const json& content, std::string_view key) {
  if (const auto text = string_member(content, key); text && !text->empty()) {
    std::fwrite(text->data(), 1, text->size(), stream);
    std::fflush(stream);
  }
}

// The tool call as the gateway would receive it, for its message limit.
std::size_t request_bytes(const json& arguments) {
  const json request{{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "tools/call"},
                     {"params", {{"arguments", arguments}, {"name", "wevi_exec_command"}}}};
  return compact_json(request).size();
}

}  // namespace

asio::awaitable<int> run_exec(RunnerContext& ctx, zc::Exec cmd) {
  const auto host = resolve_effective_host(cmd.host, ctx.state.default_host_id);
  const std::string lease = cmd.lease_mode.value_or("background");
  if (!ctx.dispatcher.gui_http_proxy()) {
    const auto ensured = co_await ensure_connected_and_mode(ctx.dispatcher, host, lease);
    if (!ensured) {
      report_error(ensured.error());
      co_return 1;
    }
  }
  std::string command = cmd.command.value_or("");
  std::vector<std::string> argv = cmd.args;
  std::optional<std::string> input;
  if (cmd.pwsh_file) {
    auto script = read_file_text(*cmd.pwsh_file);
    if (!script) {
      print_line(stderr, "error: failed to read --pwsh-file '" + *cmd.pwsh_file + "': " + script.error());
      co_return 1;
    }
    input = std::move(*script);
    const bool shell_given = cmd.shell && !uni::trim_white_space(*cmd.shell).empty();
    command = shell_given ? *cmd.shell : "powershell";
    argv = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  } else if (cmd.read_stdin) {
    auto text = read_all_text(stdin);
    if (!text) {
      print_line(stderr, "error reading stdin: " + text.error());
      co_return 1;
    }
    input = std::move(*text);
  }
  json arguments{{"command", command}, {"lease_mode", lease}};
  if (!argv.empty()) arguments["args"] = argv;
  if (host) arguments["host_id"] = *host;
  if (cmd.cwd) arguments["cwd"] = *cmd.cwd;
  if (cmd.shell && !cmd.pwsh_file) arguments["shell"] = *cmd.shell;
  if (input) arguments["stdin"] = *input;
  if (!cmd.env.empty()) {
    json env = json::object();
    for (const auto& [name, value] : cmd.env) env[name] = value;
    arguments["env"] = std::move(env);
  }
  if (cmd.timeout_ms) arguments["timeout_ms"] = *cmd.timeout_ms;
  if (input) {
    // Refused here rather than by the gateway, whose answer would not say why.
    const auto bytes = request_bytes(arguments);
    if (bytes > wevi_zivara::mcp_core::kMcpRawMessageLimit) {
      print_line(stderr, fmt::format("error: input too large: {} bytes (limit 512 KiB per request)", bytes));
      co_return 1;
    }
  }
  auto result = co_await ctx.dispatcher.call_tool("wevi_exec_command", arguments);
  if (!result) {
    report_error(result.error());
    co_return 1;
  }
  auto error = extract_tool_error(*result);
  if (error && error->code == "HOST_NOT_CONNECTED" && host) {
    // The outcome of the reconnect shows in the repeated call.
    json reconnect{{"host_id", *host}, {"mode", "background"}, {"ttl_ms", kReconnectLeaseMs}};
    (void)co_await ctx.dispatcher.call_tool("wevi_connect", std::move(reconnect));
    if (auto again = co_await ctx.dispatcher.call_tool("wevi_exec_command", arguments)) {
      result = std::move(again);
      error = extract_tool_error(*result);
    }
  }
  if (error) {
    report_tool_error(*error, cmd.json);
    co_return 1;
  }
  const json content = structured_content(*result);
  if (cmd.json) {
    print_json(content);
  } else {
    write_through(stdout, content, "stdout");
    write_through(stderr, content, "stderr");
  }
  co_return exit_status_of(content);
}

asio::awaitable<int> run_ls(RunnerContext& ctx, zc::Ls cmd) {
  const auto ensured = co_await ensure_connected_and_mode(
      ctx.dispatcher, resolve_effective_host(cmd.host, ctx.state.default_host_id), std::nullopt);
  if (!ensured) {
    report_error(ensured.error());
    co_return 1;
  }
  json arguments = json::object();
  if (*ensured) arguments["host_id"] = **ensured;
  if (cmd.path) arguments["path"] = *cmd.path;
  const auto content = co_await call_step(ctx, "wevi_fs_list", std::move(arguments));
  if (!content) co_return 1;
  if (cmd.json) {
    print_json(*content);
    co_return 0;
  }
  for (const auto& line : ls_lines(*content, cmd.path)) print_line(stdout, line);
  co_return 0;
}

asio::awaitable<int> run_sys(RunnerContext& ctx, zc::Sys cmd) {
  const auto ensured = co_await ensure_connected_and_mode(
      ctx.dispatcher, resolve_effective_host(cmd.host, ctx.state.default_host_id), std::string("operate"));
  if (!ensured) {
    report_error(ensured.error());
    co_return 1;
  }
  json arguments{{"action", cmd.action}};
  if (*ensured) arguments["host_id"] = **ensured;
  const auto content = co_await call_step(ctx, "wevi_system_act", std::move(arguments));
  if (!content) co_return 1;
  print_line(stdout, compact_json(*content));
  co_return 0;
}

}  // namespace wevi_cli::runner

// `wevi_exec_command`: one non-interactive command on the target with its collected
// output, and the timing object it shares with `wevi_term_write`.
#include <algorithm>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

json tool_timing_json(const McpToolCall& call, std::chrono::nanoseconds ipc, std::uint64_t inject_ms,
                      std::uint64_t settle_ms) {
  return json{{"inject", inject_ms},
              {"ipc", whole_ms(ipc)},
              {"settle", settle_ms},
              {"total", whole_ms(call.engine.clock().now() - call.arrival)},
              {"validate", call.validate_ms}};
}

asio::awaitable<McpToolResult> run_exec_command(McpToolCall& call) {
  McpAdapterEngine& engine = call.engine;
  const McpResolvedTarget& resolved = *call.resolved;
  const json& args = call.args;
  if (auto gate = engine.require_background_or_operate_with_call_lease(resolved.client->identity.host_id, args); !gate)
    co_return std::unexpected(std::move(gate.error()));
  if (auto scope = check_target_mcp_scope(resolved.target, "terminal_exec"); !scope)
    co_return std::unexpected(std::move(scope.error()));

  const auto raw_command = optional_string_arg(args, "command");
  const std::string command =
      raw_command ? std::string(wevi_proto::unicode::trim_white_space(*raw_command)) : std::string();
  if (command.empty()) co_return std::unexpected(invalid_argument("command must be a non-empty string"));
  auto argv = parse_optional_string_vec(args, "args");
  if (!argv) co_return std::unexpected(std::move(argv.error()));
  // The first of "stdin" and "stdin_script" that is present decides.
  const std::optional<std::string> stdin_text =
      arg_member(args, "stdin") ? optional_string_arg(args, "stdin") : optional_string_arg(args, "stdin_script");
  auto env = parse_optional_env_map(args, "env");
  if (!env) co_return std::unexpected(std::move(env.error()));
  // Within 1 KiB..2 MiB by the schema.
  std::optional<std::uint32_t> max_output;
  if (const auto m = optional_u64_arg(args, "max_output_bytes")) max_output = static_cast<std::uint32_t>(*m);

  const auto ipc_start = engine.clock().now();
  auto op = resolved.client->exec_command_ext(resolved.target.id, command, std::move(*argv), stdin_text,
                                              optional_string_arg(args, "shell"), optional_string_arg(args, "cwd"),
                                              std::map<std::string, std::string>(env->begin(), env->end()),
                                              optional_u64_arg(args, "timeout_ms"), max_output, true);
  auto done = co_await std::move(op);
  const auto ipc = engine.clock().now() - ipc_start;
  if (!done) co_return std::unexpected(McpStructuredError::from_backend_err(done.error(), true));
  json value{{"duration_ms", done->duration_ms},
             {"exit_code", done->exit_code ? json(*done->exit_code) : json(nullptr)},
             {"ok", true},
             {"stderr", std::move(done->stderr_text)},
             {"stdout", std::move(done->stdout_text)},
             {"timed_out", done->timed_out},
             {"truncated", done->truncated}};
  value["timing_ms"] = tool_timing_json(call, ipc, done->duration_ms, 0);
  co_return McpToolSuccess{std::move(value), IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core

// devices, connect, disconnect and mode.
#include <chrono>
#include <csignal>

#include <fmt/format.h>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cli/runner/handlers.hpp"
#include "cli/runner/listing.hpp"
#include "zivara/rt/race.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPinRetryEvery = 1s;
constexpr std::chrono::milliseconds kPinWaitAtLeast{5000};
constexpr std::chrono::milliseconds kPinWaitDefault{120000};

// Sleeps one retry interval; false when Ctrl+C came first.
asio::awaitable<bool> pause_unless_interrupted(asio::signal_set& interrupts) {
  using namespace wevi_zivara::rt::race_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kPinRetryEvery);
  const auto woke = co_await (timer.async_wait(asio::use_awaitable) || interrupts.async_wait(asio::use_awaitable));
  co_return woke.index() == 0;
}

}  // namespace

// A cloud listing that failed makes the list incomplete: the devices known here are still
// shown, the failure is said, and the status is 1, so that no script takes a broken cloud
// for an empty account.
asio::awaitable<int> run_devices(RunnerContext& ctx, zc::Devices cmd) {
  const auto content = co_await call_step(ctx, "wevi_list_devices", json::object());
  if (!content) co_return 1;
  const auto cloud_error = string_member(*content, "cloud_error");
  if (cmd.json) {
    print_json(*content);
  } else if (!cloud_error || device_count(*content) > 0) {
    for (const auto& line : device_table_lines(*content, ctx.state.default_host_id)) print_line(stdout, line);
  }
  if (!cloud_error) co_return 0;
  print_line(stderr, cloud_listing_failure_line(*cloud_error));
  co_return 1;
}

asio::awaitable<int> run_connect(RunnerContext& ctx, zc::Connect cmd) {
  json arguments{{"host_id", cmd.host}};
  if (cmd.mode) arguments["mode"] = *cmd.mode;
  if (cmd.ttl_ms) arguments["ttl_ms"] = *cmd.ttl_ms;
  if (cmd.fallback_mode) arguments["fallback_mode"] = *cmd.fallback_mode;
  if (cmd.trust) arguments["trust"] = true;
  auto result = co_await ctx.dispatcher.call_tool("wevi_connect", arguments);
  if (!result) {
    report_error(result.error());
    co_return 1;
  }
  auto error = extract_tool_error(*result);
  if (error && error->code == "CREDENTIAL_REQUIRED" && cmd.wait_pin) {
    asio::signal_set interrupts(co_await asio::this_coro::executor, SIGINT);
    json panel{{"panel", "pin_auth"}, {"host_id", cmd.host}};
    (void)co_await ctx.dispatcher.call_tool("wevi_open_panel", std::move(panel));
    print_line(stderr, "Waiting for human PIN authorization in Wevi Zivara GUI for '" + cmd.host + "' (" +
                           error->message + ")...");
    const auto wait = cmd.ttl_ms ? std::max(std::chrono::milliseconds(*cmd.ttl_ms), kPinWaitAtLeast) : kPinWaitDefault;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!co_await pause_unless_interrupted(interrupts)) co_return kInterruptedStatus;
      if (std::chrono::steady_clock::now() >= deadline) break;
      auto again = co_await ctx.dispatcher.call_tool("wevi_connect", arguments);
      if (again && !extract_tool_error(*again)) {
        result = std::move(again);
        error.reset();
        break;
      }
    }
  }
  if (error) {
    report_tool_error(*error, cmd.json);
    co_return 1;
  }
  const json content = structured_content(*result);
  if (const auto id = string_member(content, "host_id")) ctx.state.set_default_host(ctx.data_dir, *id);
  if (cmd.json) {
    print_json(content);
    co_return 0;
  }
  std::string transport;
  if (content.is_object())
    if (const auto it = content.find("transport_kind"); it != content.end())
      transport = display_text(compact_json(*it));
  print_line(stdout, fmt::format("Connected to {} ({}) [transport={}, rtt={}ms, mode={}]",
                                 display_text(string_member(content, "host_name").value_or("")),
                                 display_text(string_member(content, "host_id").value_or("")), transport,
                                 unsigned_member(content, "rtt_ms").value_or(0),
                                 display_text(string_member(content, "mode").value_or("view"))));
  co_return 0;
}

asio::awaitable<int> run_disconnect(RunnerContext& ctx, zc::Disconnect cmd) {
  const auto host = resolve_effective_host(cmd.host, ctx.state.default_host_id);
  json arguments = host ? json{{"host_id", *host}} : json::object();
  const auto content = co_await call_step(ctx, "wevi_disconnect", std::move(arguments));
  if (!content) co_return 1;
  const auto id = string_member(*content, "host_id");
  if (id) ctx.state.clear_default_host_if_matches(ctx.data_dir, *id);
  if (cmd.json)
    print_json(*content);
  else
    print_line(stdout, "Disconnected " + display_text(id.value_or("")));
  co_return 0;
}

asio::awaitable<int> run_mode(RunnerContext& ctx, zc::Mode cmd) {
  const auto host = resolve_effective_host(cmd.host, ctx.state.default_host_id);
  // A failed in-process connection shows in the mode change's own reply.
  (void)co_await ensure_connected_and_mode(ctx.dispatcher, host, std::nullopt);
  json arguments{{"mode", cmd.mode}};
  if (host) arguments["host_id"] = *host;
  if (cmd.ttl_ms) arguments["ttl_ms"] = *cmd.ttl_ms;
  if (cmd.fallback_mode) arguments["fallback_mode"] = *cmd.fallback_mode;
  const auto content = co_await call_step(ctx, "wevi_set_mode", std::move(arguments));
  if (!content) co_return 1;
  if (cmd.json) {
    print_json(*content);
    co_return 0;
  }
  const auto lease = unsigned_member(*content, "mode_lease_remaining_ms");
  print_line(stdout, fmt::format("Host {} mode={} lease_remaining_ms={}",
                                 display_text(string_member(*content, "host_id").value_or("")),
                                 display_text(string_member(*content, "mode").value_or("")),
                                 lease ? fmt::format("Some({})", *lease) : std::string("None")));
  co_return 0;
}

}  // namespace wevi_cli::runner

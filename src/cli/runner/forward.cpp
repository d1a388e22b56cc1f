// forward and tunnel: local ports that reach TCP services of the host through the
// session, opened by the engine that serves the command.
#include <csignal>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cli/runner/handlers.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kForwardLabel = "wevi-cli-forward";
constexpr std::string_view kTunnelMode = "background";
// A close that hangs (a stuck gateway, a host gone quiet) must not keep Ctrl+C from ending
// the command.
constexpr auto kCloseLimit = 5s;

// The signals that end `forward`'s wait: Ctrl+C, a plain kill, the terminal going away.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// One forward as the lines show it, host texts made safe for the terminal.
struct TunnelView {
  std::string id, bind, zivara_host;
  std::uint64_t local_port = 0, zivara_port = 0;
};

// The listener's address: "local_addr" without its port (an IPv6 address keeps its
// brackets), else "bind_ip", else the loopback address every forward defaults to.
std::string bind_address(const json& record) {
  if (const auto addr = string_member(record, "local_addr")) {
    const auto colon = addr->rfind(':');
    if (colon != std::string::npos && colon > 0) return addr->substr(0, colon);
  }
  return string_member(record, "bind_ip").value_or("127.0.0.1");
}

TunnelView view_of(const json& record, std::string_view missing_id) {
  return {display_text(string_member(record, "tunnel_id").value_or(std::string(missing_id))),
          display_text(bind_address(record)), display_text(string_member(record, "zivara_host").value_or("")),
          unsigned_member(record, "local_port").value_or(0), unsigned_member(record, "zivara_port").value_or(0)};
}

json member_or_null(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

void add_host(json& arguments, const std::optional<std::string>& host) {
  if (host) arguments["host_id"] = *host;
}

// Sends a close for each id in order, each given at most kCloseLimit; outcomes are dropped.
asio::awaitable<void> close_each(Dispatcher& dispatcher, const std::optional<std::string>& host,
                                 const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    json arguments{{"tunnel_id", id}};
    add_host(arguments, host);
    (void)co_await wevi_zivara::rt::with_timeout(dispatcher.call_tool("wevi_tunnel_close", std::move(arguments)),
                                                 kCloseLimit);
  }
}

// Waits for the first of kStopSignals; at once when none could be caught.
asio::awaitable<void> wait_for_stop(asio::signal_set& stops, bool caught) {
  if (caught) (void)co_await stops.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Opens every forward in order, waits for a stop signal, then closes them: 0, or 1 after
// a failed open (the forwards opened before it closed again).
asio::awaitable<int> run_foreground_port_forwards(Dispatcher& dispatcher, std::optional<std::string> host,
                                                  std::vector<args::ForwardSpec> forwards) {
  std::vector<std::string> opened;
  for (const auto& f : forwards) {
    json arguments{{"bind_ip", f.bind_ip},
                   {"local_port", f.local_port},
                   {"zivara_host", f.zivara_host},
                   {"zivara_port", f.zivara_port},
                   {"label", kForwardLabel}};
    add_host(arguments, host);
    const auto result = co_await dispatcher.call_tool("wevi_tunnel_open", std::move(arguments));
    if (!result) print_line(stderr, "error opening forward: " + display_text(result.error()));
    const auto error = result ? extract_tool_error(*result) : std::nullopt;
    if (error) report_tool_error(*error, false);
    if (!result || error) {
      co_await close_each(dispatcher, host, opened);
      co_return 1;
    }
    const json record = member_or_null(structured_content(*result), "tunnel");
    const auto v = view_of(record, "");
    print_line(stdout, fmt::format("Forwarding {}:{} -> {}:{} (tunnel_id={})", v.bind, v.local_port, v.zivara_host,
                                   v.zivara_port, v.id));
    opened.push_back(string_member(record, "tunnel_id").value_or(""));
  }
  {
    // Caught from before the line below, so a stop sent on seeing it is never the default
    // action's.
    asio::signal_set stops(co_await asio::this_coro::executor);
    bool caught = false;
    for (const int signal : kStopSignals) {
      std::error_code ec;
      stops.add(signal, ec);
      caught = caught || !ec;
    }
    print_line(stderr, "Port forwarding active over E2EE WRP tunnel. Press Ctrl+C to stop.");
    co_await wait_for_stop(stops, caught);
  }
  print_line(stderr, fmt::format("\nClosing {} port-forward tunnel(s)...", opened.size()));
  co_await close_each(dispatcher, host, opened);
  co_return 0;
}

// Host resolution and ensure connection and mode for forward, tunnel open and close: the effective
// host, or none once the failure is printed.
asio::awaitable<std::optional<std::optional<std::string>>> ready_host(RunnerContext& ctx,
                                                                      const std::optional<std::string>& host) {
  const auto ensured = co_await ensure_connected_and_mode(
      ctx.dispatcher, resolve_effective_host(host, ctx.state.default_host_id), std::string(kTunnelMode));
  if (!ensured) {
    report_error(ensured.error());
    co_return std::nullopt;
  }
  co_return *ensured;
}

asio::awaitable<int> run_tunnel_open(RunnerContext& ctx, args::tunnel::Open cmd) {
  if (!ctx.dispatcher.gui_http_proxy())
    print_line(stderr,
               "warning: Wevi Zivara GUI is not running; background tunnels only outlive this command when GUI "
               "daemon is running (use 'wevi-remote remote forward -L ...' for foreground forwarding).");
  const auto host = co_await ready_host(ctx, cmd.host);
  if (!host) co_return 1;
  json arguments{{"bind_ip", cmd.bind_ip},
                 {"local_port", cmd.local_port},
                 {"zivara_host", cmd.zivara_host},
                 {"zivara_port", cmd.zivara_port}};
  add_host(arguments, *host);
  if (cmd.label) arguments["label"] = *cmd.label;
  if (cmd.ttl_secs) arguments["ttl_secs"] = *cmd.ttl_secs;
  const auto content = co_await call_step(ctx, "wevi_tunnel_open", std::move(arguments));
  if (!content) co_return 1;
  if (cmd.json) {
    print_json(*content);
    co_return 0;
  }
  const auto v = view_of(member_or_null(*content, "tunnel"), "");
  print_line(stdout,
             fmt::format("Opened tunnel {}: {}:{} -> {}:{}", v.id, v.bind, v.local_port, v.zivara_host, v.zivara_port));
  co_return 0;
}

// Neither connects nor changes the mode: it only asks what the engine holds.
asio::awaitable<int> run_tunnel_list(RunnerContext& ctx, args::tunnel::List cmd) {
  json arguments = json::object();
  add_host(arguments, resolve_effective_host(cmd.host, ctx.state.default_host_id));
  const auto content = co_await call_step(ctx, "wevi_tunnel_list", std::move(arguments));
  if (!content) co_return 1;
  if (cmd.json) {
    print_json(*content);
    co_return 0;
  }
  const json tunnels = member_or_null(*content, "tunnels");
  if (!tunnels.is_array()) co_return 0;
  if (tunnels.empty()) print_line(stdout, "No active port-forward tunnels.");
  for (const auto& record : tunnels) {
    const auto v = view_of(record, "-");
    print_line(stdout, fmt::format("{}: {}:{} -> {}:{} (active={}, tx={}B, rx={}B)", v.id, v.bind, v.local_port,
                                   v.zivara_host, v.zivara_port, unsigned_member(record, "active_streams").value_or(0),
                                   unsigned_member(record, "bytes_tx").value_or(0),
                                   unsigned_member(record, "bytes_rx").value_or(0)));
  }
  co_return 0;
}

asio::awaitable<int> run_tunnel_close(RunnerContext& ctx, args::tunnel::Close cmd) {
  const auto host = co_await ready_host(ctx, cmd.host);
  if (!host) co_return 1;
  json arguments{{"all", cmd.all}};
  if (cmd.tunnel_id) arguments["tunnel_id"] = *cmd.tunnel_id;
  add_host(arguments, *host);
  const auto content = co_await call_step(ctx, "wevi_tunnel_close", std::move(arguments));
  if (!content) co_return 1;
  if (cmd.json)
    print_json(*content);
  else
    print_line(stdout, fmt::format("Closed {} tunnel(s).", unsigned_member(*content, "closed_count").value_or(0)));
  co_return 0;
}

}  // namespace

asio::awaitable<int> run_forward(RunnerContext& ctx, zc::Forward cmd) {
  const auto host = co_await ready_host(ctx, cmd.host);
  if (!host) co_return 1;
  co_return co_await run_foreground_port_forwards(ctx.dispatcher, *host, std::move(cmd.forwards));
}

asio::awaitable<int> run_tunnel(RunnerContext& ctx, zc::Tunnel cmd) {
  if (auto* c = std::get_if<args::tunnel::Open>(&cmd.command)) co_return co_await run_tunnel_open(ctx, std::move(*c));
  if (auto* c = std::get_if<args::tunnel::List>(&cmd.command)) co_return co_await run_tunnel_list(ctx, std::move(*c));
  co_return co_await run_tunnel_close(ctx, std::get<args::tunnel::Close>(std::move(cmd.command)));
}

}  // namespace wevi_cli::runner

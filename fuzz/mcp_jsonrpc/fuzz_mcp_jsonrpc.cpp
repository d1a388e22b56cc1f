// Bytes as one raw MCP message into the engine's JSON-RPC front over the command line's
// host on an empty data directory: it never crashes, a reply is none or a JSON-RPC 2.0
// object with the request's id (and there is one exactly when the request is an object
// with an id that is no notification), and the in-flight count is back to 0 afterwards.
// The same bytes, as text and as JSON arguments, go into the tools' argument readers: a
// loopback bind address that is accepted is in 127.0.0.0/8 or ::1, and a destination's
// file name is never empty, "." or "..", and holds no "/".
//
// The process runs in a network namespace of its own with nothing in it, so a connect the
// fuzzer spells out (any address) fails at once and never leaves this machine; the engine's
// clock moves one second at every reading, so waits of a tool end after a few rounds.
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "app/mcp_cli/headless_host.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/rt/clock.hpp"

namespace fuzz_mcp_jsonrpc {

namespace mc = wevi_zivara::mcp_core;
namespace be = wevi_zivara_app_lib::mcp::embedded_cli::backend;
using nlohmann::json;

namespace {

// A clock that moves one second forward each time it is read.
class HurriedClock final : public wevi_zivara::rt::Clock {
 public:
  wevi_zivara::rt::MonoTime now() const override { return base_.now() + step(); }
  wevi_zivara::rt::WallTime wall_now() const override { return base_.wall_now() + step(); }

 private:
  std::chrono::seconds step() const { return std::chrono::seconds(++reads_); }
  const wevi_zivara::rt::Clock& base_ = wevi_zivara::rt::system_clock();
  mutable std::atomic<std::int64_t> reads_{0};
};

struct Harness {
  asio::io_context io{1};
  HurriedClock clock;
  std::shared_ptr<mc::McpAdapterEngine> engine;
};

Harness* harness = nullptr;

void check_reply(std::string_view bytes, const std::optional<json>& reply) {
  const json request = json::parse(bytes, nullptr, false);
  const json* id = nullptr;
  bool notification = false;
  if (request.is_object()) {
    if (const auto it = request.find("id"); it != request.end()) id = &*it;
    if (const auto m = request.find("method"); m != request.end() && m->is_string())
      notification = m->get_ref<const std::string&>().starts_with("notifications/");
  }
  if (!reply) {
    if (id && !notification) std::abort();  // a request with an id is always answered
    return;
  }
  if (!id || notification || !reply->is_object() || reply->value("jsonrpc", "") != "2.0") std::abort();
  const auto rid = reply->find("id");
  if (rid == reply->end() || *rid != *id) std::abort();
  if (reply->contains("result") == reply->contains("error")) std::abort();
}

void check_bind_ip(std::string_view text) {
  const auto accepted = mc::normalize_loopback_bind_ip(text);
  if (!accepted) return;
  std::error_code ec;
  const auto out = asio::ip::make_address(*accepted, ec);
  if (ec) std::abort();
  const bool loopback = (out.is_v4() && (out.to_v4().to_uint() >> 24) == 127) || *accepted == "::1";
  if (!loopback) std::abort();
  // What was accepted as an address was itself one of these.
  const auto in = asio::ip::make_address(std::string(wevi_proto::unicode::trim_white_space(text)), ec);
  if (!ec && !((in.is_v4() && (in.to_v4().to_uint() >> 24) == 127) || (in.is_v6() && in.to_v6().is_loopback())))
    std::abort();
}

void check_split(std::string_view path) {
  const auto split = mc::split_zivara_dest_dir_and_filename(path);
  if (!split) return;
  const std::string& name = split->file_name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
}

void check_readers(const json& args) {
  (void)mc::required_str(args, "command");
  (void)mc::required_f64(args, "x");
  (void)mc::parse_optional_string_vec(args, "args");
  (void)mc::parse_optional_env_map(args, "env");
  (void)mc::parse_optional_fallback_mode(args);
  for (const char* key : {"bind_ip", "remote_path", "path"})
    if (const json* v = mc::arg_member(args, key); v && v->is_string()) {
      check_bind_ip(v->get_ref<const std::string&>());
      check_split(v->get_ref<const std::string&>());
    }
}

}  // namespace

WEVI_FUZZ_INITIALIZE(fuzz_mcp_jsonrpc)(int*, char***) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("fuzz_mcp_jsonrpc needs a network namespace of its own (run as root)");
    std::abort();
  }
  static char data_dir[] = "/tmp/wevi-fuzz-mcp-XXXXXX";
  if (!::mkdtemp(data_dir)) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  });
  harness = new Harness;
  harness->engine = mc::McpAdapterEngine::create(be::HeadlessCliMcpHost::create(data_dir), harness->clock);
  return 0;
}

WEVI_FUZZ_TARGET(fuzz_mcp_jsonrpc)(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<std::expected<std::optional<json>, mc::McpStructuredError>> outcome;
  asio::co_spawn(harness->io, harness->engine->handle_raw_jsonrpc_bytes(bytes), [&](std::exception_ptr e, auto r) {
    if (e) std::abort();
    outcome.emplace(std::move(r));
  });
  harness->io.run();
  harness->io.restart();
  if (!outcome || harness->engine->in_flight().load() != 0) std::abort();
  if (*outcome) check_reply(bytes, **outcome);

  check_bind_ip(bytes);
  check_split(bytes);
  const json args = json::parse(bytes, nullptr, false);
  if (!args.is_discarded()) {
    check_readers(args);
    if (args.is_object())
      if (const auto p = args.find("params"); p != args.end() && p->is_object())
        if (const auto a = p->find("arguments"); a != p->end()) check_readers(*a);
  }
  return 0;
}

}  // namespace fuzz_mcp_jsonrpc

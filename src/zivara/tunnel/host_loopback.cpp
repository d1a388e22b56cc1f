#include "zivara/tunnel/host_loopback.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/event/message.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/tunnel/error_code.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::tunnel {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace wevi_zivara::rt::race_operators;
namespace event = wevi_proto::event;

namespace {

constexpr std::size_t kWriteQueueItems = 64;
constexpr std::size_t kMaxWriteBase64 = 98'304;
constexpr std::size_t kMaxWriteBytes = 65'536;
constexpr std::size_t kLoopbackRead = 16'384;

using WriteChannel = asio::experimental::concurrent_channel<void(std::error_code, Bytes, bool)>;

// The write queue closes when its last sender is gone.
struct WriteQueueSender {
  explicit WriteQueueSender(std::shared_ptr<WriteChannel> c) : channel(std::move(c)) {}
  ~WriteQueueSender() { channel->close(); }
  std::shared_ptr<WriteChannel> channel;
};

// Bytes of this tunnel's events queued on the control channel and not yet sent.
struct Unsent {
  explicit Unsent(asio::any_io_executor ex) : drained(ex) {}
  std::atomic<std::uint64_t> bytes{0};
  Notify drained;
};

asio::awaitable<void> loopback_reader(std::shared_ptr<tcp::socket> sock, std::shared_ptr<HostSink> sink, std::string id,
                                      std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto unsent = std::make_shared<Unsent>(ex);
  std::vector<std::uint8_t> buf(kLoopbackRead);
  const auto closed = [&](std::string reason) {
    sink->send_event(wevi_proto::WrpRpcMessage(event::LoopbackTunnelClosed{id, std::move(reason)}), std::nullopt);
  };
  for (;;) {
    while (unsent->bytes.load() > kLoopbackUnsentLimit) {
      auto r = co_await (unsent->drained.wait() || timer.async_wait(rt::kAsTuple));
      if (r.index() == 1) co_return closed("ttl_expired");
    }
    auto r = co_await (sock->async_read_some(asio::buffer(buf), rt::kAsTuple) || timer.async_wait(rt::kAsTuple));
    if (r.index() == 1) co_return closed("ttl_expired");
    auto [ec, n] = std::get<0>(r);
    if (n > 0) {
      std::string b64 = ws::base64_encode(std::span<const std::uint8_t>(buf.data(), n));
      const std::uint64_t size = b64.size();
      unsent->bytes.fetch_add(size);
      sink->send_event(wevi_proto::WrpRpcMessage(event::LoopbackTunnelData{id, std::move(b64), false}), std::nullopt,
                       [unsent, size] {
                         unsent->bytes.fetch_sub(size);
                         unsent->drained.notify();
                       });
      continue;
    }
    if (ec == asio::error::eof) {
      sink->send_event(wevi_proto::WrpRpcMessage(event::LoopbackTunnelData{id, "", true}), std::nullopt);
      co_return;
    }
    co_return closed(ec.message());
  }
}

asio::awaitable<void> loopback_writer(std::shared_ptr<tcp::socket> sock, std::shared_ptr<WriteChannel> channel,
                                      std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  asio::error_code ignored;
  for (;;) {
    auto r = co_await (channel->async_receive(rt::kAsTuple) || timer.async_wait(rt::kAsTuple));
    if (r.index() == 1) co_return;
    auto [ec, bytes, eof] = std::move(std::get<0>(r));
    if (ec) {
      sock->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!bytes.empty()) {
      auto [wec, n] = co_await asio::async_write(*sock, asio::buffer(bytes), rt::kAsTuple);
      if (wec) co_return;
    }
    if (eof) {
      sock->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

struct HostLoopbackTunnelHandle {
  std::shared_ptr<TaskHandle> writer;
  std::shared_ptr<TaskHandle> reader;
  std::shared_ptr<WriteQueueSender> sender;  // none once a write with end of input was accepted

  bool finished() const { return reader->finished() && (writer->finished() || !sender); }
  void abort() {
    writer->abort();
    reader->abort();
  }
};

namespace {

using Table = std::map<std::string, std::shared_ptr<HostLoopbackTunnelHandle>>;

void prune(Table& t) {
  std::erase_if(t, [](const auto& e) { return e.second->finished(); });
}

}  // namespace

bool is_valid_tunnel_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::shared_ptr<HostLoopbackTunnels> HostLoopbackTunnels::create(HostTunnelContext context) {
  return std::shared_ptr<HostLoopbackTunnels>(new HostLoopbackTunnels(std::move(context)));
}

std::size_t HostLoopbackTunnels::size() const {
  return table_.read([](const Table& t) { return t.size(); }).value_or(0);
}

void HostLoopbackTunnels::handle_open(const wevi_proto::request::OpenLoopbackTunnel& request,
                                      std::optional<std::uint64_t> req_id) {
  auto task = std::make_shared<TaskHandle>(context_.executor);
  task->start(open_task(request, req_id));
}

asio::awaitable<void> HostLoopbackTunnels::open_task(wevi_proto::request::OpenLoopbackTunnel req,
                                                     std::optional<std::uint64_t> req_id) {
  auto self = shared_from_this();
  auto& sink = *context_.sink;
  auto& policy = *context_.policy;
  const auto lock = policy.query_host_lock_state(req.target_id);
  if (auto refused = policy.check_mcp_permission(req.mcp_origin, "terminal_exec"))
    co_return send_error(sink, req_id, extract_error_code_or_default(*refused, "PERM_MCP_DISABLED"), *refused);
  if (!policy.allows_zivara_terminal())
    co_return send_error(sink, req_id, "PERM_TERMINAL_DISABLED",
                         "PERM_TERMINAL_DISABLED: remote terminal and loopback tunnels are disabled on host");
  // Tunnels switched off by the host's scope stay off on loopback as well.
  if (wevi_proto::unicode::trim_white_space(policy.tcp_tunnel_scope()) == "disabled")
    co_return send_error(sink, req_id, "PERM_TUNNEL_TARGET_BLOCKED",
                         "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host");
  if (!lock.allowed || (lock.locked && !context_.session.host_lock_verified()))
    co_return send_error(sink, req_id, "HOST_SCREEN_LOCKED",
                         "HOST_SCREEN_LOCKED: verify system password or security code first");
  if (!is_valid_tunnel_id(req.tunnel_id))
    co_return send_error(sink, req_id, "INVALID_ARGUMENT", "INVALID_ARGUMENT: invalid tunnel_id");
  if (req.zivara_loopback_port < 1024)
    co_return send_error(sink, req_id, "PERM_PRIVILEGED_PORT_BLOCKED",
                         "仅允许转发本机 1024..=65535 非特权本地回调端口");
  const auto precheck = table_.with([&](Table& t) -> std::optional<TunnelRefusal> {
    prune(t);
    if (t.contains(req.tunnel_id))
      return TunnelRefusal{"INVALID_ARGUMENT", "INVALID_ARGUMENT: tunnel_id is already active"};
    if (t.size() >= kMaxLoopbackTunnels) return TunnelRefusal{"SESSION_LIMIT", "并发本地回调隧道已达上限"};
    return std::nullopt;
  });
  if (!precheck) co_return send_error(sink, req_id, "INTERNAL_ERROR", "loopback tunnel table lock poisoned");
  if (*precheck) co_return send_error(sink, req_id, (*precheck)->code, (*precheck)->message);

  const auto port = req.zivara_loopback_port;
  auto strand = asio::make_strand(context_.executor);
  auto sock = std::make_shared<tcp::socket>(strand);
  auto connect = [](std::shared_ptr<tcp::socket> s, std::uint16_t p) -> asio::awaitable<asio::error_code> {
    co_return co_await rt::connect_cloexec(*s, tcp::endpoint(asio::ip::address_v4::loopback(), p));
  };
  const auto connected = co_await rt::with_timeout(connect(sock, port), 3s);
  if (!connected || *connected)
    co_return send_error(sink, req_id, "tunnel_connect_failed", fmt::format("远端本机 127.0.0.1:{} 未监听", port));

  const std::uint32_t ttl = req.ttl_secs ? std::clamp<std::uint32_t>(*req.ttl_secs, 5, 180) : 180;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
  auto channel = std::make_shared<WriteChannel>(strand, kWriteQueueItems);
  auto handle = std::make_shared<HostLoopbackTunnelHandle>();
  handle->writer = std::make_shared<TaskHandle>(strand);
  handle->reader = std::make_shared<TaskHandle>(strand);
  handle->sender = std::make_shared<WriteQueueSender>(channel);
  handle->writer->start(loopback_writer(sock, channel, deadline));
  handle->reader->start(loopback_reader(sock, context_.sink, req.tunnel_id, deadline));

  const auto inserted = table_.with([&](Table& t) {
    prune(t);
    if (closing_.load() || t.contains(req.tunnel_id) || t.size() >= kMaxLoopbackTunnels) return false;
    t.emplace(req.tunnel_id, handle);
    return true;
  });
  if (!inserted || !*inserted) {
    handle->abort();
    co_return send_error(sink, req_id, "SESSION_LIMIT", "并发本地回调隧道已达上限");
  }
  sink.send_event(wevi_proto::WrpRpcMessage(event::LoopbackTunnelOpened{req.tunnel_id, port}), req_id);
}

void HostLoopbackTunnels::handle_write(const wevi_proto::request::LoopbackTunnelWrite& req,
                                       std::optional<std::uint64_t> req_id) {
  auto& sink = *context_.sink;
  static constexpr const char* kTooLarge = "INVALID_ARGUMENT: loopback tunnel write chunk exceeds 64 KiB limit";
  if (req.data_base64.size() > kMaxWriteBase64) return send_error(sink, req_id, "INVALID_ARGUMENT", kTooLarge);
  Bytes data;
  if (!wevi_proto::unicode::trim_white_space(req.data_base64).empty()) {
    auto decoded = ws::base64_decode(req.data_base64);
    if (!decoded) return send_error(sink, req_id, "bad_base64", "invalid loopback tunnel base64");
    if (decoded->size() > kMaxWriteBytes) return send_error(sink, req_id, "INVALID_ARGUMENT", kTooLarge);
    data = std::move(*decoded);
  }
  const auto sender = table_.with([&](Table& t) -> std::shared_ptr<WriteQueueSender> {
    auto it = t.find(req.tunnel_id);
    if (it == t.end()) return nullptr;
    return req.eof ? std::exchange(it->second->sender, nullptr) : it->second->sender;
  });
  if (!sender || !*sender) return send_error(sink, req_id, "unknown_tunnel", "loopback tunnel not found");
  if ((!data.empty() || req.eof) && !(*sender)->channel->try_send(std::error_code{}, std::move(data), req.eof))
    return send_error(sink, req_id, "TUNNEL_BACKPRESSURE", "loopback tunnel send buffer full or closed");
  sink.send_event(wevi_proto::WrpRpcMessage(event::ActionOk{"loopback_tunnel_write", req.tunnel_id}), req_id);
}

void HostLoopbackTunnels::handle_close(const wevi_proto::request::CloseLoopbackTunnel& req,
                                       std::optional<std::uint64_t> req_id) {
  auto removed = table_.with([&](Table& t) -> std::shared_ptr<HostLoopbackTunnelHandle> {
    auto it = t.find(req.tunnel_id);
    if (it == t.end()) return nullptr;
    auto h = std::move(it->second);
    t.erase(it);
    return h;
  });
  if (removed && *removed) {
    if ((*removed)->sender) (void)(*removed)->sender->channel->try_send(std::error_code{}, Bytes{}, true);
    (*removed)->abort();
  }
  context_.sink->send_event(wevi_proto::WrpRpcMessage(event::LoopbackTunnelClosed{req.tunnel_id, "closed_by_client"}),
                            req_id);
}

void HostLoopbackTunnels::close_all() {
  closing_.store(true);
  auto all = table_.with([](Table& t) { return std::exchange(t, {}); });
  if (all)
    for (auto& [id, h] : *all) h->abort();
}

}  // namespace wevi_zivara::tunnel

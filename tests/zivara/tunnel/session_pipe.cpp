#include "zivara/tunnel/session_pipe.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/timeout.hpp"

namespace wevi_test {

using namespace wevi_zivara::tunnel;
using wevi_proto::WrpRpcMessage;
using wevi_proto::WrpRpcRequest;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// One direction: pushes never block; the pump drains in order.
class SessionPipe::Queue {
 public:
  explicit Queue(asio::any_io_executor ex) : wake_(ex) {}
  bool push(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    wake_.notify();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    wake_.notify();
  }
  // Every item queued so far; empty once closed.
  asio::awaitable<std::deque<Item>> take_all() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) co_return std::exchange(items_, {});
      }
      co_await wake_.wait();
    }
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::deque<Item> items_;
  bool closed_ = false;
  Notify wake_;
};

class SessionPipe::Sink final : public HostSink {
 public:
  Sink(std::shared_ptr<Queue> q, Counter packets) : q_(std::move(q)), packets_(std::move(packets)) {}
  bool send_event(const WrpRpcMessage& e, std::optional<std::uint64_t> req_id, SentFn on_sent) override {
    return q_->push(Item{wevi_proto::serialize_rpc_reply(e, req_id), std::move(on_sent)});
  }
  bool send_text(std::string text) override { return q_->push(Item{std::move(text), {}}); }
  // Counts the packets the session took; once it has ended it takes none.
  bool send_packet(Bytes packet) override {
    if (!q_->push(Item{std::move(packet), {}})) return false;
    packets_->fetch_add(1);
    return true;
  }

 private:
  std::shared_ptr<Queue> q_;
  Counter packets_;
};

class SessionPipe::Port final : public ClientPort {
 public:
  using Waiter = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;
  Port(std::shared_ptr<Queue> q, Counter requests)
      : q_(std::move(q)), requests_(std::move(requests)), ended_(wevi_zivara::rt::make_watch(false).first) {}

  asio::awaitable<std::expected<WrpRpcMessage, std::string>> call_rpc(const WrpRpcRequest& request,
                                                                      std::uint64_t timeout_secs) override {
    const std::uint64_t id = counter_.take();
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (!connected_) co_return std::unexpected(std::string("zivara connection closed"));
      waiters_[id] = waiter;
    }
    requests_->fetch_add(1);
    if (!q_->push(Item{wevi_proto::serialize_call(request, id), {}})) {
      drop(id);
      co_return std::unexpected(std::string("zivara connection closed"));
    }
    auto r = co_await wevi_zivara::rt::with_timeout(waiter->async_receive(as_tuple_awaitable),
                                                    std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 1)));
    drop(id);
    if (!r) co_return std::unexpected(std::string("zivara RPC timed out"));
    auto [ec, text] = std::move(*r);
    if (ec || text.empty()) co_return std::unexpected(std::string("zivara connection closed while awaiting RPC"));
    auto msg = WrpRpcMessage::deserialize_json(text);
    if (!msg) co_return std::unexpected(msg.error().to_string());
    co_return std::move(*msg);
  }
  bool send_outbound(Bytes packet) override { return q_->push(Item{std::move(packet), {}}); }
  bool send_input(Bytes packet) override { return q_->push(Item{std::move(packet), {}}); }
  bool connected() const override {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  bool e2ee() const override { return true; }
  std::string host_id() const override { return "host-under-test"; }
  std::vector<std::string> cached_target_ids() const override { return {"primary-target"}; }
  wevi_zivara::rt::WatchReceiver<bool> session_ended() const override { return ended_.subscribe(); }

  // A reply for a waiting call; false when nobody waits on that number.
  bool resolve(std::uint64_t id, std::string text) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mutex_);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return false;
      w = it->second;
    }
    w->try_send(std::error_code{}, std::move(text));
    return true;
  }
  void end() {
    std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      connected_ = false;
      waiters = std::exchange(waiters_, {});
    }
    for (auto& [id, w] : waiters) w->try_send(std::error_code{}, std::string());
    ended_.send(true);
  }

 private:
  void drop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
  }
  std::shared_ptr<Queue> q_;
  Counter requests_;
  wevi_proto::RequestCounter counter_;
  mutable std::mutex mutex_;
  bool connected_ = true;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;
  wevi_zivara::rt::WatchSender<bool> ended_;
};

SessionPipe::SessionPipe(asio::any_io_executor ex)
    : ex_(ex), to_host_(std::make_shared<Queue>(ex)), to_client_(std::make_shared<Queue>(ex)) {}

std::shared_ptr<SessionPipe> SessionPipe::create(asio::any_io_executor ex, HostTunnelContext host) {
  auto p = std::shared_ptr<SessionPipe>(new SessionPipe(ex));
  host.sink = std::make_shared<Sink>(p->to_client_, p->host_packets_);
  host.executor = ex;
  p->host_ = std::make_unique<HostTunnelSession>(std::move(host));
  p->port_ = std::make_shared<Port>(p->to_host_, p->client_requests_);
  p->client_ = ClientTunnels::create(ex, p->port_);
  const auto pump = [](std::weak_ptr<SessionPipe> weak, std::shared_ptr<Queue> q,
                       bool to_host) -> asio::awaitable<void> {
    for (;;) {
      auto items = co_await q->take_all();
      auto self = weak.lock();
      if (!self || q->closed()) co_return;
      for (auto& item : items) {
        if (to_host)
          self->deliver_to_host(item);
        else
          self->deliver_to_client(item);
        if (item.on_sent) item.on_sent();
      }
    }
  };
  asio::co_spawn(asio::make_strand(ex), pump(p, p->to_host_, true), asio::detached);
  asio::co_spawn(asio::make_strand(ex), pump(p, p->to_client_, false), asio::detached);
  return p;
}

SessionPipe::~SessionPipe() { end_session(); }

void SessionPipe::deliver_to_host(Item& item) {
  std::lock_guard lock(host_mutex_);
  if (!host_) return;
  if (auto* packet = std::get_if<Bytes>(&item.body)) {
    host_->handle_packet(*packet);
    return;
  }
  const auto& text = std::get<std::string>(item.body);
  auto req = WrpRpcRequest::deserialize_json(text);
  if (req) host_->handle_request(*req, wevi_proto::scan_request_id(text));
}

void SessionPipe::deliver_to_client(Item& item) {
  if (auto* packet = std::get_if<Bytes>(&item.body)) {
    client_->handle_packet(*packet);
    return;
  }
  auto& text = std::get<std::string>(item.body);
  if (const auto id = wevi_proto::scan_request_id(text)) {
    port_->resolve(*id, std::move(text));
    return;
  }
  if (auto msg = WrpRpcMessage::deserialize_json(text)) client_->handle_event(*msg);
}

void SessionPipe::end_session() {
  if (!port_ || ended_.exchange(true)) return;
  port_->end();
  client_->on_session_end();
  to_host_->close();
  to_client_->close();
  std::unique_ptr<HostTunnelSession> host;
  {
    std::lock_guard lock(host_mutex_);
    host = std::move(host_);
  }
}

}  // namespace wevi_test

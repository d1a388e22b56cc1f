// Random tunnel packet sequences into both halves of a session's tunnels.
//
// Two streams are open on each side: on the host two dialled connections
// (socket pairs standing in for the targets), on the controller two
// connections into a loopback forward. They are kept across inputs: a stream
// an input closed is replaced by a new one before the next, and the whole set
// is made anew after every 500 inputs, so a crash may depend on the inputs
// before it: replay as support/server_harness.hpp says (WEVI_FUZZ_INPUT_LOG
// logs them as 0-<n>). Each input's records run in order:
// data (0x30), credit (0x31) and close (0x32) packets for a chosen stream,
// raw bytes, bytes the target or the local client writes, and pauses in
// which the ends are drained. After every record, on both sides, each live
// stream's credit stays within 0..2 MiB and its unwritten inbound bytes
// within the 2 MiB limit, and no stream has sent more data than its initial
// credit plus every credit granted to it. When the streams are made anew the
// session closes and every task must end.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/wire/opcode.hpp"
#include "proto/wire/tunnel_packet.hpp"
#include "support/fuzz_target.hpp"
#include "support/input_log.hpp"
#include "zivara/tunnel/client_tunnels.hpp"
#include "zivara/tunnel/host_session.hpp"

namespace fuzz_tunnel_packets {

namespace {

using namespace wevi_zivara::tunnel;
namespace wire = wevi_proto::wire;
using asio::ip::tcp;

// Data bytes a side sent and credit it was granted, per stream.
struct Ledger {
  std::map<std::uint32_t, std::uint64_t> sent, granted;
  void on_sent(wire::ByteView p) {
    if (auto d = wire::decode_tunnel_data(p)) sent[d->stream_id] += d->data.size();
  }
  void on_granted(wire::ByteView p) {
    if (auto a = wire::TunnelAckPacket::decode(p)) granted[a->stream_id] += a->credit;
  }
  void check() const {
    for (const auto& [id, n] : sent) {
      const auto g = granted.find(id);
      if (n > kInitialCredit + (g == granted.end() ? 0 : g->second)) std::abort();
    }
  }
};

struct Policy final : HostPolicy {
  bool allows_zivara_terminal() override { return true; }
  LockState query_host_lock_state(std::string_view) override { return {}; }
  std::optional<std::string> check_mcp_permission(bool, std::string_view) override { return std::nullopt; }
  std::optional<std::string> check_controller_scope(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void on_security_event(std::string_view, std::string_view, std::string_view) override {}
};

struct Sink final : HostSink {
  Ledger& ledger;
  explicit Sink(Ledger& l) : ledger(l) {}
  bool send_event(const wevi_proto::WrpRpcMessage&, std::optional<std::uint64_t>, SentFn on_sent) override {
    if (on_sent) on_sent();
    return true;
  }
  bool send_text(std::string) override { return true; }
  bool send_packet(Bytes p) override {
    ledger.on_sent(p);
    return true;
  }
};

// Every target is one end of a socket pair; the harness holds the other.
struct PairDialer final : HostDialer {
  std::vector<int> far_ends;
  asio::awaitable<wevi_zivara::rt::IoResult<std::vector<tcp::endpoint>>> resolve(std::string, std::uint16_t) override {
    co_return wevi_zivara::rt::io_fail(wevi_zivara::rt::IoErrorKind::other, "no names here");
  }
  asio::awaitable<wevi_zivara::rt::IoResult<tcp::socket>> connect(tcp::endpoint) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    far_ends.push_back(fds[1]);
    tcp::socket s(co_await asio::this_coro::executor);
    s.assign(tcp::v4(), fds[0]);
    co_return std::move(s);
  }
};

struct Port final : ClientPort {
  Ledger& ledger;
  wevi_zivara::rt::WatchSender<bool> ended = wevi_zivara::rt::make_watch(false).first;
  bool is_connected = true;
  explicit Port(Ledger& l) : ledger(l) {}
  asio::awaitable<std::expected<wevi_proto::WrpRpcMessage, std::string>> call_rpc(
      const wevi_proto::WrpRpcRequest& request, std::uint64_t) override {
    const auto* open = request.get<wevi_proto::request::OpenTcpTunnel>();
    if (!open) co_return std::unexpected(std::string("unexpected request"));
    co_return wevi_proto::WrpRpcMessage(wevi_proto::event::TcpTunnelOpened{open->stream_id, "127.0.0.1:9"});
  }
  bool send_outbound(Bytes p) override {
    ledger.on_sent(p);
    return is_connected;
  }
  bool send_input(Bytes) override { return is_connected; }
  bool connected() const override { return is_connected; }
  bool e2ee() const override { return true; }
  std::string host_id() const override { return "fuzz-host"; }
  std::vector<std::string> cached_target_ids() const override { return {}; }
  wevi_zivara::rt::WatchReceiver<bool> session_ended() const override { return ended.subscribe(); }
};

// Never destroyed: the kept streams' tasks are still on it when the process exits.
asio::io_context& io() {
  static auto* ctx = new asio::io_context;
  return *ctx;
}

// Runs ready handlers until `done` holds; a stall is a fault.
template <class F>
void run_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    io().restart();
    io().run_one_for(std::chrono::milliseconds(5));  // returns after each handler
  }
}

void drain(int fd) {
  static std::uint8_t buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void write_some(int fd, std::size_t n) {
  static const std::vector<std::uint8_t> bytes(65536, 0x5a);
  (void)::send(fd, bytes.data(), std::min(n, bytes.size()), MSG_NOSIGNAL);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return i_ >= n_; }
  std::uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= std::uint32_t{u8()} << (8 * k);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  Bytes bytes(std::size_t n) {
    const std::size_t take = std::min(n, n_ - std::min(i_, n_));
    Bytes out(d_ + i_, d_ + i_ + take);
    i_ += take;
    return out;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, i_ = 0;
};

// Data packet bodies: byte k of a packet is k mod 256, copied from here
// (a loop over each byte costs more than the tunnels' own work).
constexpr std::size_t kDataSpan = 32'800;
const Bytes& data_pattern() {
  static const Bytes pattern = [] {
    Bytes b(5 + kDataSpan);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k);
    return b;
  }();
  return pattern;
}

Bytes le_packet(std::uint8_t op, std::uint32_t id, std::size_t extra) {
  Bytes p(5 + extra, 0);
  p[0] = op;
  for (int k = 0; k < 4; ++k) p[1 + k] = static_cast<std::uint8_t>(id >> (8 * k));
  return p;
}

// Inputs given to one set of streams before it is made anew: its set-up and
// end (sockets, the forward, every task ending) cost far more than an input.
constexpr int kInputsPerSet = 500;
// Dialled connections a set may make (two, then one more per stream an input
// closed on the host) before it is made anew.
constexpr std::size_t kMaxDials = 32;

void put_id(Bytes& p, std::uint32_t id) {
  for (int k = 0; k < 4; ++k) p[1 + k] = static_cast<std::uint8_t>(id >> (8 * k));
}

// Both halves with two open streams each, kept across inputs: a stream an
// input closed is replaced by a new one (of the next number) on that side
// before the next input.
struct StreamSet {
  Ledger host_ledger, client_ledger;
  std::shared_ptr<PairDialer> dialer = std::make_shared<PairDialer>();
  std::shared_ptr<Port> port = std::make_shared<Port>(client_ledger);
  std::unique_ptr<HostTunnelSession> host = std::make_unique<HostTunnelSession>(
      HostTunnelContext{io().get_executor(), std::make_shared<Policy>(), std::make_shared<Sink>(host_ledger),
                        HostSessionInfo{"fuzz-session", "fuzz-controller", true, [] { return true; }}, dialer});
  std::shared_ptr<ClientTunnels> client = ClientTunnels::create(io().get_executor(), port);
  std::uint16_t forward_port = 0;
  // The two streams of each side, and the local connection of each client stream.
  std::array<std::uint32_t, 2> host_ids{}, client_ids{};
  std::array<int, 2> locals{-1, -1};
  std::uint32_t next_host_id = 1, next_client_id = 1;
  int inputs = 0;

  StreamSet() {
    const auto forward = client->open_local_port_forward_with_origin("", "127.0.0.1", 0, "127.0.0.1", 9, std::nullopt,
                                                                     std::nullopt, false);
    if (!forward) std::abort();
    forward_port = forward->local_port;
    replace_closed();
  }
  // The session ends: every task ends with it.
  ~StreamSet() {
    host.reset();
    port->is_connected = false;
    port->ended.send(true);
    client->on_session_end();
    for (int fd : dialer->far_ends) ::close(fd);
    for (int fd : locals) ::close(fd);
    run_until([&] { return client->stream_count() == 0 && client.use_count() == 1 && io().stopped(); });
  }
  StreamSet(const StreamSet&) = delete;
  StreamSet& operator=(const StreamSet&) = delete;

  bool host_open(std::size_t k) const { return host_ids[k] && host->tcp().stream_window(host_ids[k]); }
  bool client_open(std::size_t k) const { return client_ids[k] && client->stream_window(client_ids[k]); }

  // Opens a stream in place of each closed one, one at a time, so that the
  // client's streams take the numbers expected.
  void replace_closed() {
    for (std::size_t k = 0; k < 2; ++k) {
      if (!host_open(k)) {
        host_ids[k] = next_host_id++;
        host->handle_request(
            wevi_proto::WrpRpcRequest(wevi_proto::request::OpenTcpTunnel{host_ids[k], "", "127.0.0.1", 9, false}),
            host_ids[k]);
        run_until([&] { return host_open(k); });
      }
      if (!client_open(k)) {
        if (locals[k] >= 0) ::close(locals[k]);
        locals[k] = connect_to(forward_port);
        client_ids[k] = next_client_id++;
        run_until([&] { return client_open(k); });
      }
    }
  }
};

// Never destroyed between inputs; made anew after kInputsPerSet inputs or
// kMaxDials dialled connections.
StreamSet& stream_set(std::span<const std::uint8_t> input) {
  static auto* set = new std::unique_ptr<StreamSet>;
  static wevi_fuzz::KeptInputLog log;
  if (*set && ((*set)->inputs >= kInputsPerSet || (*set)->dialer->far_ends.size() > kMaxDials)) set->reset();
  if (!*set) {
    *set = std::make_unique<StreamSet>();
    log.renewed(0);
  } else {
    (*set)->replace_closed();
  }
  log.add(0, (*set)->inputs++, input);
  return **set;
}

}  // namespace

WEVI_FUZZ_INITIALIZE(fuzz_tunnel_packets)(int* argc, char*** argv) {
  return wevi_fuzz::keeps_state_across_inputs(argc, argv);
}

WEVI_FUZZ_TARGET(fuzz_tunnel_packets)(const std::uint8_t* data, std::size_t size) {
  auto& set = stream_set({data, size});
  auto& host = set.host;
  auto& client = set.client;
  auto& dialer = set.dialer;

  const auto check = [&] {
    for (std::size_t k = 0; k < 2; ++k) {
      for (const auto w : {host->tcp().stream_window(set.host_ids[k]), client->stream_window(set.client_ids[k])}) {
        if (!w) continue;
        if (w->credit > kCreditCap || w->inbound_pending > kInboundLimit) std::abort();
      }
    }
    set.host_ledger.check();
    set.client_ledger.check();
  };
  // To each side with its own number for stream `slot` (0 or 1), or as it is.
  const auto deliver = [&](const Bytes& p, std::optional<std::size_t> slot) {
    Bytes to_host = p, to_client = p;
    if (slot) {
      put_id(to_host, set.host_ids[*slot]);
      put_id(to_client, set.client_ids[*slot]);
    }
    set.host_ledger.on_granted(to_host);
    set.client_ledger.on_granted(to_client);
    host->handle_packet(to_host);
    client->handle_packet(to_client);
  };

  Reader in(data, size);
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    const std::uint8_t pick = in.u8();
    // Mostly the open streams; sometimes any number.
    const std::optional<std::size_t> slot =
        pick < 0xf0 ? std::optional<std::size_t>(pick % 2) : std::optional<std::size_t>();
    const std::uint32_t id = slot ? 0 : (pick == 0xff ? in.u32() : pick & 3u);
    switch (op % 7) {
      case 0: {  // data, 0..32768 bytes (longer ones do not decode)
        const std::size_t n = in.u16() % kDataSpan;
        Bytes p = le_packet(static_cast<std::uint8_t>(wire::Opcode::TunnelData), id, n);
        std::copy_n(data_pattern().begin() + 5, n, p.begin() + 5);
        deliver(p, slot);
        break;
      }
      case 1: {  // credit
        Bytes p = le_packet(static_cast<std::uint8_t>(wire::Opcode::TunnelAck), id, 4);
        const std::uint32_t amount = in.u32();
        for (int k = 0; k < 4; ++k) p[5 + k] = static_cast<std::uint8_t>(amount >> (8 * k));
        deliver(p, slot);
        break;
      }
      case 2: {  // close with any flags
        Bytes p = le_packet(static_cast<std::uint8_t>(wire::Opcode::TunnelClose), id, 1);
        p[5] = in.u8();
        deliver(p, slot);
        break;
      }
      case 3:  // raw bytes, the opcode kept within the tunnel range most of the time
      {
        Bytes p = in.bytes(in.u8());
        if (!p.empty() && (pick & 1)) p[0] = static_cast<std::uint8_t>(0x30 + p[0] % 3);
        deliver(p, std::nullopt);
        break;
      }
      case 4:  // a target writes towards the controller
        if (!dialer->far_ends.empty()) write_some(dialer->far_ends[pick % dialer->far_ends.size()], in.u16());
        break;
      case 5:  // a local client writes towards the host
        write_some(set.locals[pick % 2], in.u16());
        break;
      case 6:  // both ends read what reached them
        for (int fd : dialer->far_ends) drain(fd);
        for (int fd : set.locals) drain(fd);
        break;
    }
    io().restart();
    io().poll();
    check();
  }

  return 0;
}

}  // namespace fuzz_tunnel_packets

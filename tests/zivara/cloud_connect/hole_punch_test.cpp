// The hole-punch step: what it advertises (the STUN mapping of its own punch socket first,
// learned from coturn across a namespace pair), where its punch datagrams go and which
// socket it leaves for the reliable UDP stream, what it returns, and the step end to end
// with our host registered at the test cloud.
#include <poll.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <asio/ip/udp.hpp>

#include "punch_test_support.hpp"
#include "support/host_stage.hpp"
#include "support/ns_loop.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/connect/hole_punch.hpp"
#include "zivara/udp_stream/client.hpp"

namespace wevi_test {
namespace {

using asio::ip::udp;
using nlohmann::json;
using Addrs = std::vector<std::string>;
namespace wc = wevi_zivara::cloud;

// A UDP socket of the test that records what arrives, by deadline.
class PunchSink {
 public:
  explicit PunchSink(const udp::endpoint& at) : socket_(io_, at) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string text() const {
    const auto ep = socket_.local_endpoint();
    return ep.address().is_v6() ? "udp://[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                : "udp://" + ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // The next datagram and its source, none when nothing came within `within`.
  std::optional<std::pair<std::vector<std::uint8_t>, udp::endpoint>> next(std::chrono::milliseconds within) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint from;
    std::error_code ec;
    const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return std::pair{buf, from};
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

// Checks the 20-byte punch datagram: "WV", type 0x15, 0x00, eight random bytes, eight zero bytes.
void expect_punch_datagram(const std::vector<std::uint8_t>& d) {
  ASSERT_EQ(d.size(), 20u);
  EXPECT_EQ(d[0], 'W');
  EXPECT_EQ(d[1], 'V');
  EXPECT_EQ(d[2], 0x15);
  EXPECT_EQ(d[3], 0x00);
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 12, d.end()), std::vector<std::uint8_t>(8, 0));
}

TEST(HolePunchTargets, OnlyIpv4UdpAddressesWithAPortArePunched) {
  const struct {
    const char* text;
    std::optional<udp::endpoint> target;
  } cases[] = {
      {"udp://198.51.100.2:6000", udp::endpoint(asio::ip::make_address("198.51.100.2"), 6000)},
      {"udp://10.0.0.5:1", udp::endpoint(asio::ip::make_address("10.0.0.5"), 1)},
      {"198.51.100.2:17582", std::nullopt},
      {"udp://[2001:db8::2]:6000", std::nullopt},
      {"udp://198.51.100.2:0", std::nullopt},
      {"udp://198.51.100.2:65536", std::nullopt},
      {"udp://198.51.100.2", std::nullopt},
      {"udp://198.51.100.2:", std::nullopt},
      {"udp://198.51.100.2:60x", std::nullopt},
      {"udp://host.example:6000", std::nullopt},
      {"UDP://198.51.100.2:6000", std::nullopt},
      {"udp://", std::nullopt},
      {"udp:/", std::nullopt},
      {" udp://198.51.100.2:6000", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = wc::punch_targets({c.text});
    EXPECT_EQ(got, c.target ? std::vector<udp::endpoint>{*c.target} : std::vector<udp::endpoint>{}) << c.text;
  }
}

class HolePunch : public PunchCloudTest {
 protected:
  HolePunch() { profile.stun = false; }
  wc::HolePunchInputs inputs(const std::string& target, std::optional<std::string> token_text) {
    wc::HolePunchInputs in;
    in.cloud.emplace(client());
    in.access_token = std::move(token_text);
    in.controller_device_id = "dev-ctl";
    in.target_device_id = target;
    return in;
  }
  wc::HolePunchResult step(wc::HolePunchInputs in) { return run(wc::run_hole_punch_step(std::move(in), punch_env())); }
  bool punch(json script) {
    script["cmd"] = "punch";
    return cloud.script(script);
  }
  std::vector<json> requests() {
    cloud.sync();
    std::vector<json> out;
    for (std::size_t n = 1; auto c = cloud.wait_signal_open(n, std::chrono::milliseconds(0)); ++n)
      for (auto& m : cloud.signal_messages(c->conn, "punch_hole_request")) out.push_back(m["payload"]);
    return out;
  }
};

TEST_F(HolePunch, WithoutACloudOrAUsableTokenNothingIsAsked) {
  std::vector<wc::HolePunchInputs> cases;
  cases.push_back(inputs("dev-host", token));
  cases.back().cloud.reset();
  cases.push_back(inputs("dev-host", std::nullopt));
  cases.push_back(inputs("dev-host", " \t\n"));
  for (auto& in : cases) {
    const auto got = step(std::move(in));
    EXPECT_EQ(got.host_addrs, Addrs{});
    EXPECT_FALSE(got.stashed_for);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(punched.size(), 0u);
}

TEST_F(HolePunch, EachIpv4UdpAddressGetsOneDatagramAndTheFirstOneTheSocket) {
  PunchSink first(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  PunchSink fourth(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  PunchSink v6(udp::endpoint(asio::ip::address_v6::loopback(), 0));
  const Addrs answer{first.text(), "127.0.0.1:17582", v6.text(), "udp://127.0.0.1:0", fourth.text()};
  ASSERT_TRUE(punch({{"answer", answer}}));
  const auto got = step(inputs("dev-host", " " + token + " "));
  EXPECT_EQ(got.host_addrs, answer) << "every text comes back in the host's order";
  EXPECT_EQ(got.stashed_for, first.text()) << "the address the socket was stashed for is named as the host gave it";

  const auto a = first.next(std::chrono::seconds(20));
  const auto b = fourth.next(std::chrono::seconds(20));
  ASSERT_TRUE(a && b);
  expect_punch_datagram(a->first);
  EXPECT_EQ(a->first, b->first) << "one datagram, drawn once per step";
  EXPECT_EQ(a->second.port(), b->second.port()) << "both from the one punch socket";
  EXPECT_FALSE(first.next(std::chrono::milliseconds(100))) << "exactly one datagram each";
  EXPECT_FALSE(v6.next(std::chrono::milliseconds(0))) << "the punch socket is IPv4";

  ASSERT_EQ(punched.size(), 1u);
  const auto socket = punched.take(udp::endpoint(asio::ip::address_v4::loopback(), first.port()));
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->local_endpoint().port(), a->second.port()) << "the socket that punched is the one stashed";

  // STUN is off: only the TCP-port addresses could be advertised, never a "udp://" one.
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& t : sent[0]["controller_addrs"]) EXPECT_FALSE(t.get<std::string>().starts_with("udp://")) << t;
  EXPECT_EQ(sent[0]["target_device_id"], "dev-host");
}

TEST_F(HolePunch, AnExchangeThatOutlastsItsLimitGivesAnEmptyListAndNoPunch) {
  // The cloud accepts the signaling connection and never answers its upgrade.
  const std::string hanging = "http://127.0.0.1:" + cloud.hanging_proxy().substr(cloud.hanging_proxy().rfind(':') + 1);
  auto in = inputs("dev-host", token);
  in.cloud.emplace(client(hanging));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(step(std::move(in)).host_addrs, Addrs{});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, wc::kPunchExchangeTimeout);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the WebSocket's own 10 s limit was not what ended it";
  EXPECT_EQ(punched.size(), 0u);
}

// Namespaces a (10.77.0.1: coturn, a UDP socket standing for the host) and b (10.77.0.2:
// the test cloud and our controller's step).
TEST(HolePunchStun, TheMappingOfThePunchSocketLeadsTheAdvertisedAddresses) {
  WEVI_REQUIRE_NETNS();
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  TempDir dir;
  Peer turn({"turnserver", "-n", "--stun-only", "--no-auth", "-L", "10.77.0.1", "-p", "3478", "--no-tls", "--no-dtls",
             "--no-cli", "--log-file", "stdout", "--simple-log", "--userdb", (dir.path() / "turndb").string(),
             "--pidfile", (dir.path() / "turn.pid").string()},
            pair.a.name());
  ASSERT_TRUE(turn.wait_listening(Proto::Udp, "10.77.0.1", 3478)) << turn.describe();
  netns::NsLoop host_side(pair.a.name());
  netns::NsLoop controller(pair.b.name());
  ASSERT_TRUE(host_side.ok() && controller.ok());
  auto sink =
      host_side.call([] { return std::make_unique<PunchSink>(udp::endpoint(asio::ip::make_address("10.77.0.1"), 0)); });
  ScopedEnv proxies;
  unset_proxies(proxies);
  auto cloud = controller.call([] { return std::make_unique<CloudFixture>(); });
  ASSERT_TRUE(cloud->started());

  wevi_zivara::rt::ManualClock clock;
  PunchProfile profile{true, {"10.77.0.1:3478"}};
  auto pre_env = punch_preflight_env(clock, &profile);
  pre_env.resolve = [](std::string endpoint, wevi_zivara::preflight::Duration) {
    return wevi_zivara::preflight::system_stun_resolve()(std::move(endpoint), kReadyLimit);
  };
  wevi_zivara::preflight::Preflight preflight(pre_env);
  wc::PunchHoleCooldown cooldown;
  wevi_zivara::udp_stream::PunchedSocketList punched(clock);
  const auto http = no_proxy_http_client();

  // A busy machine may miss the 110 ms STUN window: each try asks for a target of its own.
  std::optional<json> advertised;
  int tries = 0;
  wait_until([&] {
    const std::string target = "dev-host-" + std::to_string(++tries);
    if (!cloud->script({{"cmd", "punch"}, {"answer", {sink->text()}}})) return true;
    wc::HolePunchInputs in;
    in.cloud.emplace(wc::CloudClient(cloud->base_url(), http, http));
    in.access_token = random_token();
    in.controller_device_id = "dev-ctl";
    in.target_device_id = target;
    wc::PunchEnv env;
    env.clock = &clock;
    env.preflight = &preflight;
    env.cooldown = &cooldown;
    env.punched = &punched;
    env.cloud_seen_address = [](const wc::CloudClient&) { return std::optional<std::string>("198.51.100.20"); };
    const auto got = controller.run(wc::run_hole_punch_step(std::move(in), env));
    EXPECT_EQ(got.host_addrs, Addrs{sink->text()});
    cloud->sync();
    for (std::size_t n = 1; auto c = cloud->wait_signal_open(n, std::chrono::milliseconds(0)); ++n)
      for (auto& m : cloud->signal_messages(c->conn, "punch_hole_request"))
        if (m["payload"]["target_device_id"] == target) advertised = m["payload"]["controller_addrs"];
    return advertised && !advertised->empty() && advertised->at(0).get<std::string>().starts_with("udp://");
  });
  ASSERT_TRUE(advertised && !advertised->empty()) << turn.describe();
  const auto mapped = advertised->at(0).get<std::string>();
  ASSERT_TRUE(mapped.starts_with("udp://10.77.0.2:")) << advertised->dump();
  const std::string m = mapped.substr(6);
  ASSERT_GE(advertised->size(), 3u);
  EXPECT_EQ(advertised->at(1), m);
  // Then the mapped address with the picked TCP port (unless it is the same text), the
  // global IPv6 LAN addresses with it, and the address the cloud saw with it.
  const auto seen = advertised->back().get<std::string>();
  ASSERT_TRUE(seen.starts_with("198.51.100.20:")) << advertised->dump();
  const std::string tcp_port = seen.substr(seen.find(':') + 1);
  Addrs rest;
  for (std::size_t i = 2; i < advertised->size(); ++i)
    if (!advertised->at(i).get<std::string>().starts_with("[")) rest.push_back(advertised->at(i));
  Addrs want;
  if ("10.77.0.2:" + tcp_port != m) want.push_back("10.77.0.2:" + tcp_port);
  want.push_back(seen);
  EXPECT_EQ(rest, want) << advertised->dump();

  // The host's stand-in hears the punch from the very port whose mapping was advertised.
  std::optional<std::pair<std::vector<std::uint8_t>, udp::endpoint>> heard;
  while (auto d = host_side.call([&] { return sink->next(std::chrono::milliseconds(0)); })) heard = d;
  ASSERT_TRUE(heard);
  expect_punch_datagram(heard->first);
  EXPECT_EQ("10.77.0.2:" + std::to_string(heard->second.port()), m);
  host_side.call([&] {
    sink.reset();
    return 0;
  });
  controller.call([&] {
    cloud.reset();
    return 0;
  });
}

// Our host program, registered at the test cloud, answers the forwarded offer; the cloud adds
// the host's UDP address as it sees it. The reliable UDP stream then leaves from the punched socket.
TEST_F(HolePunch, OurRegisteredHostAnswersAndTheStreamTakesThePunchedSocket) {
  HostStage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  const auto token_path = stage.tmp.path() / "token";
  std::ofstream(token_path) << token;
  Peer host({HOST_FIXTURE_PATH, "--port", "0", "--no-lan-discovery", "--no-port-mapping", "--cloud-base",
             cloud.base_url(), "--cloud-token-file", token_path.string()});
  const auto line = host.wait_line("listening on ");
  ASSERT_TRUE(line) << host.describe();
  std::istringstream words(*line);
  std::string addr, id;
  words >> addr >> id;
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.find(':') + 1)));
  const auto host_conn = cloud.wait_signal_open();
  ASSERT_TRUE(host_conn && cloud.wait_signal_messages(host_conn->conn, "register_device", 1)) << host.describe();
  const auto device =
      cloud.signal_messages(host_conn->conn, "register_device")[0]["payload"]["registration"].value("device_id", "");
  ASSERT_EQ("host_id=" + device, id);

  PunchSink witness(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string host_udp = "udp://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(punch({{"add_host_addrs", {host_udp, witness.text()}}}));
  // The stash of the runtime's context, which the stream's connect takes from.
  auto& shared_stash = wevi_zivara::udp_stream::punched_client_sockets(runtime.context());
  const auto stashed_before = shared_stash.size();
  auto env = punch_env();
  env.punched = nullptr;
  auto in = inputs(device, token);
  const auto got = run(wc::run_hole_punch_step(std::move(in), env)).host_addrs;
  ASSERT_GE(got.size(), 2u) << host.describe();
  EXPECT_EQ(Addrs(got.end() - 2, got.end()), (Addrs{host_udp, witness.text()}));
  // The host itself answered the offer the cloud forwarded.
  ASSERT_TRUE(cloud.wait_signal_messages(host_conn->conn, "punch_hole_ready", 1)) << host.describe();
  EXPECT_EQ(cloud.signal_messages(host_conn->conn, "punch_hole_ready")[0]["payload"]["target_device_id"], "dev-ctl");
  const auto heard = witness.next(std::chrono::seconds(20));
  ASSERT_TRUE(heard);
  EXPECT_EQ(shared_stash.size(), stashed_before + 1);

  auto stream = run(wevi_zivara::udp_stream::connect_udp_reliable_stream(
      udp::endpoint(asio::ip::address_v4::loopback(), port), std::chrono::seconds(20)));
  ASSERT_TRUE(stream) << stream.error().message << host.describe();
  ASSERT_TRUE((*stream)->client_transport());
  EXPECT_EQ((*stream)->client_transport()->socket()->local_endpoint().port(), heard->second.port())
      << "the stream left from the punched socket";
  EXPECT_EQ(shared_stash.size(), stashed_before);
  stream->reset();
}

}  // namespace
}  // namespace wevi_test

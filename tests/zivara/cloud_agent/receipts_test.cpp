// Relay traffic receipts. The sessions are real: the test cloud acts as the relay and pairs
// our host's role=host dial with our controller's role=controller dial on the same path,
// and both ends' receipts are read from the cloud's request log. The receipt period is
// shortened so that periodic receipts come within a test.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent_cloud_support.hpp"
#include "support/host/fake_backend.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/cloud/agent/receipts.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
namespace cloud = wevi_zivara::cloud;
namespace ws = wevi_zivara::ws;
using wevi_proto::WrpRpcRequest;
using wevi_proto::request::ListTargets;

constexpr auto kPeriod = 200ms;
const std::string kReceiptPath = "/v1/relay/client-receipt";

struct Receipt {
  std::string session_id, role, authorization;
  std::uint64_t tx = 0, rx = 0;
  bool closed = false;
};

std::vector<Receipt> receipts_in(const std::vector<nlohmann::json>& requests, const std::string& role = "") {
  std::vector<Receipt> out;
  for (const auto& r : requests) {
    auto body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
    if (!body.is_object()) {
      ADD_FAILURE() << "receipt body is not JSON: " << r.dump();
      continue;
    }
    Receipt x{body.value("session_id", ""),
              body.value("role", ""),
              r["headers"].value("authorization", ""),
              body.value("tx_bytes", std::uint64_t{0}),
              body.value("rx_bytes", std::uint64_t{0}),
              body.value("closed", false)};
    if (role.empty() || x.role == role) out.push_back(std::move(x));
  }
  return out;
}

// Waits until the receipts logged so far satisfy `done`.
template <class F>
bool wait_receipts(CloudFixture& cloud, F done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto logged = cloud.requests_for(kReceiptPath);
    if (done(receipts_in(logged))) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    cloud.wait_requests(kReceiptPath, logged.size() + 1, left);
  }
}

// What holds for the receipts of one end of one session: sent as the session id with that
// end's token, counts that never go down, no periodic receipt before the first byte and
// exactly one closing receipt with the totals (the last periodic one may arrive after it).
void check_one_end(const std::vector<Receipt>& rs, const std::string& sid, const std::string& token) {
  ASSERT_FALSE(rs.empty());
  std::size_t closing = 0;
  const Receipt* last = nullptr;
  const Receipt* closed = nullptr;
  for (const auto& r : rs) {
    EXPECT_EQ(r.session_id, sid);
    EXPECT_EQ(r.authorization, "Bearer " + token);
    if (r.closed) {
      ++closing;
      closed = &r;
      continue;
    }
    EXPECT_TRUE(r.tx > 0 || r.rx > 0) << "a periodic receipt before any byte";
    if (last) {
      EXPECT_GE(r.tx, last->tx);
      EXPECT_GE(r.rx, last->rx);
    }
    last = &r;
  }
  ASSERT_EQ(closing, 1u);
  if (last) {
    EXPECT_GE(closed->tx, last->tx);
    EXPECT_GE(closed->rx, last->rx);
  }
}

class RelayReceiptsTest : public CloudReportsTest {
 protected:
  std::string relay_path(const std::string& sid) const { return "/v1/relay/" + sid; }
  std::string relay_url(const std::string& sid) const { return "ws://127.0.0.1:" + port() + relay_path(sid); }
  std::string port() const { return std::to_string(cloud_.port()); }

  // A session task over our host with the fake backend; `permit` tells when it was returned.
  std::future<void> start_host(std::string url, std::optional<cloud::RelayReceiptContext> receipts) {
    cloud::HostRelaySession s;
    s.relay_url = std::move(url);
    s.backend = backend_;
    s.permit = permit_.make();
    s.receipts = std::move(receipts);
    s.receipt_period = kPeriod;
    return asio::co_spawn(asio::make_strand(runtime_.executor()), cloud::run_host_relay_session(std::move(s)),
                          asio::use_future);
  }

  wevi_zivara::client::ConnectArgs controller_args(const std::string& url) const {
    wevi_zivara::client::ConnectArgs a;
    a.address = url;
    a.client_name = "Relay Receipt Controller";
    a.client_platform = "linux";
    a.security_pin = *backend_->pin;
    return a;
  }

  std::shared_ptr<host::NiceFakeHostBackend> backend_ = std::make_shared<host::NiceFakeHostBackend>(unique_name("h"));
  PermitProbe permit_;
};

TEST_F(RelayReceiptsTest, BothEndsReportTheirRelayedBytesAndCloseWithTheirTotals) {
  const std::string sid = unique_name("rs");
  const std::string host_token = random_token(), controller_token = random_token();
  auto host = start_host(relay_url(sid) + "?role=host&token=" + random_token(),
                         cloud::RelayReceiptContext{client(), host_token, sid});
  ASSERT_FALSE(cloud_.wait_relay_event("relay_waiting", relay_path(sid)).empty());
  EXPECT_TRUE(ws::lookup_relay_byte_meter(sid, "host")) << "the host's meter exists before its dial";

  // The controller's relay path: the meter before the dial, handed to the reporter once connected.
  auto meter = ws::get_or_create_relay_byte_meter(sid, "controller");
  cloud::RelayMeterDropGuard guard(sid, "controller");
  auto connected = run(wevi_zivara::client::connect_via_relay_with_account(
      controller_args(relay_url(sid) + "?role=controller&token=" + random_token()), {}));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  guard.disarm();
  cloud::spawn_controller_relay_receipt_reporter(client(), controller_token, sid, meter, kPeriod);

  // Calls go on until both ends have sent periodic receipts.
  auto client_session = *connected;
  const auto periodic_of = [&](const std::string& role) {
    std::size_t n = 0;
    for (const auto& r : receipts_in(cloud_.requests_for(kReceiptPath), role)) n += r.closed ? 0 : 1;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((periodic_of("host") < 2 || periodic_of("controller") < 2) && std::chrono::steady_clock::now() < deadline) {
    auto r = run(client_session->call_rpc(WrpRpcRequest(ListTargets{}), 10));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  ASSERT_GE(periodic_of("host"), 2u);
  ASSERT_GE(periodic_of("controller"), 2u);

  // The controller leaves; the relay closes the host's leg.
  client_session->disconnect();
  client_session.reset();
  connected = std::unexpected(std::string("dropped"));
  if (host.wait_for(30s) != std::future_status::ready) {
    // Which leg the relay saw end, and which receipts came: where the host's end got stuck. The
    // fixture's output is read up to now first: a look without a wait sees only what was read.
    cloud_.sync();
    const auto closed = cloud_.wait_relay_event("relay_closed", relay_path(sid), 2, 0ms);
    std::string seen;
    for (const auto& e : closed) seen += e.dump() + " ";
    for (const auto& r : receipts_in(cloud_.requests_for(kReceiptPath)))
      seen += r.role + (r.closed ? ":closed " : ":periodic ");
    FAIL() << "the host's relay session did not end 30 s after the controller left; seen: " << seen;
  }
  // The task ended only after its closing receipt was answered, and returned its permit then.
  EXPECT_TRUE(permit_.returned());
  auto host_receipts = receipts_in(cloud_.requests_for(kReceiptPath), "host");
  ASSERT_EQ(std::count_if(host_receipts.begin(), host_receipts.end(), [](const Receipt& r) { return r.closed; }), 1);
  EXPECT_FALSE(ws::lookup_relay_byte_meter(sid, "host"));

  // The controller's closing receipt comes at the first tick without a live relay stream.
  ASSERT_TRUE(wait_receipts(cloud_, [](const std::vector<Receipt>& rs) {
    return std::any_of(rs.begin(), rs.end(), [](const Receipt& r) { return r.role == "controller" && r.closed; });
  }));
  const auto all = cloud_.requests_for(kReceiptPath);
  check_one_end(receipts_in(all, "host"), sid, host_token);
  check_one_end(receipts_in(all, "controller"), sid, controller_token);
  for (const auto& role : {"host", "controller"}) {
    for (const auto& r : receipts_in(all, role))
      if (r.closed) {
        EXPECT_TRUE(r.tx > 0 && r.rx > 0) << role << " closed with " << r.tx << "/" << r.rx;
      }
  }
  EXPECT_FALSE(ws::lookup_relay_byte_meter(sid, "controller"));
  EXPECT_EQ(receipts_in(all).size(), receipts_in(all, "host").size() + receipts_in(all, "controller").size());
}

TEST_F(RelayReceiptsTest, AFailedHostDialStillSendsTheClosingReceiptBeforeThePermitGoesBack) {
  const std::string sid = unique_name("rs-fail");
  const std::string token = random_token();
  // The cloud holds its answer back, so that the permit can be seen still held meanwhile.
  ASSERT_TRUE(cloud_.reply(kReceiptPath, {{"method", "POST"}, {"status", 204}, {"delay_ms", 700}, {"times", 1}}));
  const std::string refused = "ws" + cloud_.refused_base_url().substr(4) + relay_path(sid);
  auto host =
      start_host(refused + "?role=host&token=" + random_token(), cloud::RelayReceiptContext{client(), token, sid});
  ASSERT_TRUE(cloud_.wait_requests(kReceiptPath, 1));
  EXPECT_FALSE(permit_.returned()) << "the permit went back before the closing receipt was answered";
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(permit_.returned());

  const auto rs = receipts_in(cloud_.requests_for(kReceiptPath));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].session_id, sid);
  EXPECT_EQ(rs[0].role, "host");
  EXPECT_EQ(rs[0].authorization, "Bearer " + token);
  EXPECT_TRUE(rs[0].closed);
  EXPECT_EQ(rs[0].tx, 0u);
  EXPECT_EQ(rs[0].rx, 0u);
  EXPECT_FALSE(ws::lookup_relay_byte_meter(sid, "host"));
}

TEST_F(RelayReceiptsTest, AHostSessionWithoutTrafficSendsOnlyItsClosingReceipt) {
  const std::string sid = unique_name("rs-quiet");
  const std::string token = random_token();
  // No controller comes: the relay holds the host's leg for five receipt periods, then closes it.
  ASSERT_TRUE(cloud_.script({{"cmd", "relay_close"}, {"path", relay_path(sid)}, {"after_ms", 5 * kPeriod.count()}}));
  auto host = start_host(relay_url(sid) + "?role=host&token=" + random_token(),
                         cloud::RelayReceiptContext{client(), token, sid});
  ASSERT_FALSE(cloud_.wait_relay_event("relay_closed", relay_path(sid)).empty());
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(permit_.returned());
  const auto rs = receipts_in(cloud_.requests_for(kReceiptPath));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].closed);
  EXPECT_EQ(rs[0].tx, 0u);
  EXPECT_EQ(rs[0].rx, 0u);
}

TEST_F(RelayReceiptsTest, ASessionWithoutReceiptContextIsServedUnmeteredAndReportsNothing) {
  const std::string sid = unique_name("rs-self");
  auto host = start_host(relay_url(sid) + "?role=host&token=" + random_token(), std::nullopt);
  ASSERT_FALSE(cloud_.wait_relay_event("relay_waiting", relay_path(sid)).empty());
  EXPECT_FALSE(ws::lookup_relay_byte_meter(sid, "host"));
  auto connected = run(wevi_zivara::client::connect_via_relay_with_account(
      controller_args(relay_url(sid) + "?role=controller&token=" + random_token()), {}));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto r = run((*connected)->call_rpc(WrpRpcRequest(ListTargets{}), 10));
  ASSERT_TRUE(r.has_value()) << r.error();
  (*connected)->disconnect();
  connected = std::unexpected(std::string("dropped"));
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(permit_.returned());
  EXPECT_TRUE(cloud_.requests_for(kReceiptPath).empty());
}

TEST_F(RelayReceiptsTest, TheControllerReportsThroughAFailingCloudAndClosesAtItsFirstTickWithoutStreams) {
  const std::string sid = unique_name("rs-ctl");
  const std::string token = random_token();
  ASSERT_TRUE(cloud_.reply(kReceiptPath, {{"method", "POST"}, {"status", 500}, {"json", {{"error", "down"}}}}));
  auto meter = ws::get_or_create_relay_byte_meter(sid, "controller");
  meter->active_streams.store(1);
  meter->bytes_out.store(100);
  meter->bytes_in.store(40);
  cloud::spawn_controller_relay_receipt_reporter(client(), token, sid, meter, kPeriod);
  ASSERT_TRUE(cloud_.wait_requests(kReceiptPath, 3));
  meter->bytes_out.fetch_add(5);
  meter->bytes_in.fetch_add(7);
  meter->active_streams.store(0);
  ASSERT_TRUE(wait_receipts(cloud_, [](const std::vector<Receipt>& rs) { return !rs.empty() && rs.back().closed; }));

  const auto rs = receipts_in(cloud_.requests_for(kReceiptPath));
  check_one_end(rs, sid, token);
  EXPECT_EQ(rs.back().tx, 105u);
  EXPECT_EQ(rs.back().rx, 47u);
  for (const auto& r : rs) EXPECT_EQ(r.role, "controller");
  EXPECT_FALSE(ws::lookup_relay_byte_meter(sid, "controller"));
}

TEST_F(RelayReceiptsTest, AControllerWithoutTrafficSendsOnlyItsClosingReceiptAfterOnePeriod) {
  const std::string sid = unique_name("rs-idle");
  const auto period = 600ms;
  auto meter = ws::get_or_create_relay_byte_meter(sid, "controller");
  const auto started = std::chrono::steady_clock::now();
  cloud::spawn_controller_relay_receipt_reporter(client(), random_token(), sid, meter, period);
  ASSERT_TRUE(cloud_.wait_requests(kReceiptPath, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, period);
  const auto rs = receipts_in(cloud_.requests_for(kReceiptPath));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].closed);
  EXPECT_EQ(rs[0].tx, 0u);
  EXPECT_EQ(rs[0].rx, 0u);
  EXPECT_FALSE(ws::lookup_relay_byte_meter(sid, "controller"));
}

TEST(RelayReceiptContext, OnlyOfficialRelaySessionsWithASessionIdAreReported) {
  struct Case {
    bool self_hosted;
    std::string sid;
    bool reported;
  } cases[] = {
      {false, "rs-1", true}, {false, " rs-1 ", true}, {true, "rs-1", false}, {false, " \t", false}, {false, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid + (c.self_hosted ? " self-hosted" : ""));
    auto ctx = cloud::relay_receipt_context("http://127.0.0.1:9", "tok", c.sid, c.self_hosted);
    ASSERT_EQ(ctx.has_value(), c.reported);
    if (!ctx) continue;
    EXPECT_EQ(ctx->session_id, c.sid) << "sent as received";
    EXPECT_EQ(ctx->access_token, "tok");
    EXPECT_EQ(ctx->cloud.base_url(), "http://127.0.0.1:9");
  }
}

TEST(RelayReceiptTicker, TicksStayOnTheGridAndMissedTicksAreDropped) {
  const wevi_zivara::rt::MonoTime t0{};
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  struct Case {
    std::chrono::milliseconds now, next;
  } cases[] = {
      {0ms, 15000ms},      // the first tick is taken at once; the next is one period on
      {15000ms, 30000ms},  // on time
      {15003ms, 30000ms},  // a little late: still the grid
      {29999ms, 30000ms},
      {55000ms, 60000ms},  // a 40 s receipt from 15 s: the overdue 30 s tick at once, then 60 s; 45 s is dropped
      {60000ms, 75000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.count());
    EXPECT_EQ(cloud::next_receipt_tick(t0, cloud::kRelayReceiptPeriod, at(c.now)), at(c.next));
  }
}

TEST(RelayMeterDropGuard, RemovesTheMeterUnlessDisarmed) {
  const std::string kept = unique_name("guard-kept"), dropped = unique_name("guard-dropped");
  auto a = ws::get_or_create_relay_byte_meter(kept, "controller");
  auto b = ws::get_or_create_relay_byte_meter(dropped, "controller");
  {
    cloud::RelayMeterDropGuard keep(kept, "controller"), drop(dropped, "controller");
    keep.disarm();
  }
  EXPECT_EQ(ws::lookup_relay_byte_meter(kept, "controller"), a);
  EXPECT_FALSE(ws::lookup_relay_byte_meter(dropped, "controller"));
  ws::remove_relay_byte_meter(kept, "controller");
}

}  // namespace
}  // namespace wevi_test

// The QR sign-in across a real link: the desktop starts inside namespace a,
// so the real LAN address detection puts 10.77.0.1 in its link; from
// namespace b our scan command and a python3 http.client phone send the scan
// and the confirm there. Pending, scanned, confirmed; the next poll adopts
// once, the one after says "expired", and the port then refuses.
#include "qr_test.hpp"

#include "app/qr_login/desktop.hpp"
#include "app/qr_login/scan.hpp"
#include "support/netns.hpp"
#include "support/ns_loop.hpp"
#include "support/peers.hpp"
#include "support/pre_auth_flood.hpp"

namespace {

using namespace wevi_test::qr;
namespace netns = wevi_test::netns;

// POSTs the body file to host:port path and prints the reply's status line,
// or "refused".
constexpr const char* kPhone = R"(
import http.client, sys
host, port, path, body = sys.argv[1], int(sys.argv[2]), sys.argv[3], open(sys.argv[4], 'rb').read()
try:
    c = http.client.HTTPConnection(host, port, timeout=10)
    c.request('POST', path, body=body, headers={'Content-Type': 'application/json'})
    r = c.getresponse()
    print(r.status, r.reason, r.read().decode())
except ConnectionRefusedError:
    print('refused')
)";

class QrNetns : public QrTest {};

TEST_F(QrNetns, APhoneInAnotherNamespaceScansAndConfirms) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  netns::NsLoop desk(pair.a.name());
  netns::NsLoop phone(pair.b.name());
  ASSERT_TRUE(desk.ok() && phone.ok());

  ql::QrLoginEnv real = qr_env;
  real.lan_ips = nullptr;  // the system's own detection, inside a
  // The cloud is out of reach from a: the LAN path alone signs in.
  const auto started = desk.run(ql::start_desktop_qr_challenge(stage.shared_state(), cloud.refused_base_url(), real));
  ASSERT_TRUE(started) << started.error();
  const auto values = link_values(started->qr_uri);
  const std::string lan = values.at("lan");
  ASSERT_TRUE(lan.starts_with("10.77.0.1:")) << lan;
  EXPECT_EQ(lan.find(','), std::string::npos) << lan;
  EXPECT_EQ(values.at("cid"), "");
  const std::string port = lan.substr(lan.find(':') + 1);
  const auto poll_status = [&] {
    auto p = desk.run(ql::poll_desktop_qr_challenge(stage.shared_state(), started->qr_id, real));
    return p ? *p : ql::DesktopQrLoginChallengeView{};
  };
  EXPECT_EQ(poll_status().status, "pending");

  // Our scan command, signed in on a phone of its own.
  wevi_test::TempDir phone_dir;
  auto phone_state = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(phone_dir.path(), false);
  ASSERT_TRUE(phone_state->account.with([](wevi_zivara_app_lib::AccountSessionView& a) {
    a.signed_in = true;
    a.email = "phone@example.test";
    a.display_name = "Phone";
  }));
  const auto scanned = phone.run(ql::scan_qr_login_from_mobile(phone_state, started->qr_uri));
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->lan_addrs, std::vector<std::string>{lan});
  const auto after_scan = poll_status();
  EXPECT_EQ(after_scan.status, "scanned");
  EXPECT_EQ(after_scan.scanner_email, "phone@example.test");

  // The phone app's confirm.
  const json view = {{"qr_uri", started->qr_uri}};
  write_file(phone_dir.path() / "confirm.json", confirm_body(view, login_for(), "trusted", 60).dump());
  write_file(phone_dir.path() / "phone.py", kPhone);
  const auto send = [&](const std::string& path) {
    return netns::capture("ip netns exec " + pair.b.name() + " python3 " + (phone_dir.path() / "phone.py").string() +
                          " 10.77.0.1 " + port + " " + path + " " + (phone_dir.path() / "confirm.json").string());
  };
  EXPECT_EQ(send("/qr/confirm"), "200 OK {\"ok\":true}\n");

  const auto confirmed = poll_status();
  EXPECT_EQ(confirmed.status, "confirmed");
  ASSERT_TRUE(confirmed.session);
  EXPECT_TRUE(confirmed.session->signed_in);
  EXPECT_EQ(confirmed.session->email, "phone@example.test");
  EXPECT_EQ(confirmed.idle_timeout_mins, 60u);
  const auto after = poll_status();
  EXPECT_EQ(after.status, "expired");
  EXPECT_EQ(after.qr_uri, "");
  // The listener is gone: the port refuses.
  std::string last;
  for (int i = 0; i < 50 && (last = send("/qr/confirm")) != "refused\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(last, "refused\n");
}

}  // namespace

// 32 connections from one LAN address that send nothing never keep a phone
// at another address out: each of its 10 requests is answered while they are
// held.
TEST_F(QrNetns, SilentConnectionsFromOneAddressLeaveRoomForAnother) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  // The silent ones come from another machine of the LAN (a second address of b).
  ASSERT_TRUE(pair.b.ip("addr add 10.77.0.3/24 dev " + pair.veth_b));
  netns::NsLoop desk(pair.a.name());
  ASSERT_TRUE(desk.ok());
  ql::QrLoginEnv real = qr_env;
  real.lan_ips = nullptr;
  const auto started = desk.run(ql::start_desktop_qr_challenge(stage.shared_state(), cloud.refused_base_url(), real));
  ASSERT_TRUE(started) << started.error();
  const std::string lan = link_values(started->qr_uri).at("lan");
  const auto port = static_cast<std::uint16_t>(std::stoi(lan.substr(lan.find(':') + 1)));

  std::vector<int> silent;
  int answered = 0;
  netns::in_netns(pair.b.name(), [&] {
    for (std::size_t i = 0; i < ql::kQrMaxConnections; ++i)
      if (const int fd = dial_tcp(port, "10.77.0.1", "10.77.0.3"); fd >= 0) silent.push_back(fd);
    for (int i = 0; i < 10; ++i) {
      const int fd = dial_tcp(port, "10.77.0.1");
      if (fd < 0) continue;
      send_all(fd, "OPTIONS /qr/scan HTTP/1.1\r\nHost: x\r\n\r\n");
      answered += read_all(fd).starts_with("HTTP/1.1 204 ");
      ::close(fd);
    }
  });
  EXPECT_EQ(silent.size(), ql::kQrMaxConnections);
  EXPECT_EQ(answered, 10);
  for (int fd : silent) ::close(fd);
}

// Five other machines of the LAN keep 8 connections each open (silent, or
// dribbling a request a byte at a time), more than the listener's room, and
// open each one again as soon as it is closed: a phone at another address
// still has each of its 10 requests answered.
class QrFlood : public QrTest, public testing::WithParamInterface<const char*> {};

TEST_P(QrFlood, FiveAddressesOfEightLeaveRoomForThePhone) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  std::vector<std::string> flood;
  for (int i = 3; i < 8; ++i) {
    flood.push_back("10.77.0." + std::to_string(i));
    ASSERT_TRUE(pair.b.ip("addr add " + flood.back() + "/24 dev " + pair.veth_b));
  }
  netns::NsLoop desk(pair.a.name());
  ASSERT_TRUE(desk.ok());
  ql::QrLoginEnv real = qr_env;
  real.lan_ips = nullptr;
  const auto started = desk.run(ql::start_desktop_qr_challenge(stage.shared_state(), cloud.refused_base_url(), real));
  ASSERT_TRUE(started) << started.error();
  const std::string lan = link_values(started->qr_uri).at("lan");
  const auto port = static_cast<std::uint16_t>(std::stoi(lan.substr(lan.find(':') + 1)));

  wevi_test::Peer flooder(wevi_test::pre_auth_flood_argv("10.77.0.1", port, GetParam(), 8, flood), pair.b.name());
  ASSERT_TRUE(flooder.wait_line("holding ")) << flooder.describe();
  int answered = 0;
  netns::in_netns(pair.b.name(), [&] {
    for (int i = 0; i < 10; ++i) {
      const int fd = dial_tcp(port, "10.77.0.1", "10.77.0.2");
      if (fd < 0) continue;
      send_all(fd, "OPTIONS /qr/scan HTTP/1.1\r\nHost: x\r\n\r\n");
      answered += read_all(fd).starts_with("HTTP/1.1 204 ");
      ::close(fd);
    }
  });
  EXPECT_EQ(answered, 10);
  EXPECT_TRUE(flooder.running()) << flooder.describe();
}

INSTANTIATE_TEST_SUITE_P(Modes, QrFlood, testing::Values("tcp", "dribble"),
                         [](const auto& info) { return std::string(info.param); });

// How the controller fills its hello: ticket key choice, the lease window
// and user rule, the PIN wiped after its binding.
#include <gtest/gtest.h>

#include <map>

#include "proto/request/hello_fill.hpp"

namespace wevi_proto::request {
namespace {

cloud::DeviceMeshLease lease_for(std::string user, std::uint64_t from, std::uint64_t until) {
  cloud::DeviceMeshLease l;
  l.lease_id = "l";
  l.user_id = std::move(user);
  l.issued_at_ms = from;
  l.expires_at_ms = until;
  l.signature_hex = "ab";
  return l;
}

struct Fixture {
  std::map<std::string, std::string> tickets;
  std::vector<std::string> looked_up;
  HelloInputs in;
  Fixture() {
    in.client_id = "cid";
    in.client_name = "Desk";
    in.client_platform = "linux";
    in.endpoint = "wss://host.example:17590/wrp";
    in.controller_pubkey_hex = "pk";
    in.lookup_ticket = [this](std::string_view key) -> std::optional<std::string> {
      looked_up.emplace_back(key);
      auto it = tickets.find(std::string(key));
      if (it == tickets.end()) return std::nullopt;
      return it->second;
    };
    in.channel_binding = [](std::string_view text) { return "bind(" + std::string(text) + ")"; };
    in.sign_transcript = [](std::string_view cid) { return "sig(" + std::string(cid) + ")"; };
  }
};

TEST(HelloFill, FixedFieldsAndSignature) {
  Fixture f;
  const Hello h = fill_hello(f.in);
  EXPECT_EQ(h.client_id, "cid");
  EXPECT_EQ(h.security_pin, std::nullopt);
  EXPECT_EQ(h.account_token, std::nullopt);
  EXPECT_EQ(h.pin_channel_binding_hex, std::nullopt);
  EXPECT_EQ(h.controller_pubkey_hex, "pk");
  EXPECT_EQ(h.controller_transcript_sig_hex, "sig(cid)");
  EXPECT_EQ(h.trust_this_device, false) << "nothing asks the host for trust unless told";
  EXPECT_TRUE(h.interactive_auth);
}

// The hello says what the person chose of the host's trust, either way.
TEST(HelloFill, TrustThisDeviceIsThePersonsChoice) {
  for (const bool trust : {false, true}) {
    Fixture f;
    f.in.trust_this_device = trust;
    EXPECT_EQ(fill_hello(f.in).trust_this_device, trust);
  }
}

TEST(HelloFill, PinTravelsOnlyAsItsBindingAndIsWiped) {
  Fixture f;
  f.in.pin = "1234";
  EXPECT_EQ(fill_hello(f.in).pin_channel_binding_hex, "bind(1234)");
  EXPECT_EQ(f.in.pin, "");
  f.in.pin = "   ";
  EXPECT_EQ(fill_hello(f.in).pin_channel_binding_hex, std::nullopt);
  EXPECT_EQ(f.in.pin, "");
}

TEST(HelloFill, TicketKeyChoice) {
  struct Case {
    std::optional<std::string> host_id;
    bool direct;
    std::string endpoint;
    std::map<std::string, std::string> tickets;
    std::optional<std::string> want;
    std::vector<std::string> looked_up;
  };
  const std::string ep = "wss://h/wrp";
  const Case cases[] = {
      {"h1", true, ep, {{"hid:h1", "T1"}, {"ep:" + ep, "T2"}}, "T1:bind(T1)", {"hid:h1"}},
      {"h1", true, ep, {{"ep:" + ep, "T2"}}, "T2:bind(T2)", {"hid:h1", "ep:" + ep}},
      {"  ", true, " " + ep + " ", {{"ep:" + ep, "T2"}}, "T2:bind(T2)", {"ep:" + ep}},
      {std::nullopt, false, ep, {{"ep:" + ep, "T2"}}, std::nullopt, {}},
      {std::nullopt, true, ep + "?x=1", {{"ep:" + ep + "?x=1", "T3"}}, std::nullopt, {}},
      {std::nullopt, true, "", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.tickets = c.tickets;
    f.in.expected_host_id = c.host_id;
    f.in.direct = c.direct;
    f.in.endpoint = c.endpoint;
    EXPECT_EQ(fill_hello(f.in).reconnect_ticket, c.want) << c.endpoint;
    EXPECT_EQ(f.looked_up, c.looked_up) << c.endpoint;
  }
}

TEST(HelloFill, LeaseWindowAndUser) {
  struct Case {
    std::optional<std::string> user;
    std::uint64_t now;
    std::optional<std::string> want_user;
    bool lease_sent;
  };
  const Case cases[] = {
      {std::nullopt, 100, "u-1", true},     // the lease supplies the user
      {"private:scope", 100, "u-1", true},  // a private scope is replaced
      {"u-1", 100, "u-1", true},
      {"u-2", 100, "u-2", false},                // another account: lease dropped
      {std::nullopt, 99, std::nullopt, false},   // before issued_at
      {std::nullopt, 200, std::nullopt, false},  // expires_at is exclusive
      {"private:scope", 200, "private:scope", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.in.account_user_id = c.user;
    f.in.active_lease = lease_for("u-1", 100, 200);
    f.in.now_ms = c.now;
    const Hello h = fill_hello(f.in);
    EXPECT_EQ(h.account_user_id, c.want_user) << c.now;
    EXPECT_EQ(h.account_lease.has_value(), c.lease_sent) << c.now;
  }
  auto unsigned_lease = lease_for("u-1", 0, 10);
  unsigned_lease.signature_hex.clear();
  EXPECT_FALSE(lease_in_window(unsigned_lease, 5));
  EXPECT_TRUE(lease_in_window(lease_for("u-1", 0, 10), 0));
}

}  // namespace
}  // namespace wevi_proto::request

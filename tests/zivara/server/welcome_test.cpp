#include <gtest/gtest.h>

#include "support/host/fake_backend.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/server/welcome.hpp"

namespace {

using namespace std::chrono_literals;
namespace srv = wevi_zivara::server;

constexpr std::string_view kKey = "8f2a7c1d9e3b4f5a6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d";

class TicketTest : public testing::Test {
 protected:
  wevi_zivara::rt::ManualClock clock;
  wevi_zivara::e2ee::Transcript transcript = [] {
    wevi_zivara::e2ee::Transcript t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i + 1);
    return t;
  }();
  std::string present(const std::string& ticket, const wevi_zivara::e2ee::Transcript& t) {
    return ticket + ":" + wevi_zivara::e2ee::compute_pin_channel_binding(t, ticket);
  }
  bool check(const std::string& presented, std::optional<std::string_view> account = std::nullopt,
             std::string_view key = kKey) {
    return srv::verify_host_reconnect_ticket("h1", account, key, presented, transcript, clock);
  }
};

TEST_F(TicketTest, ValidUntilItsExpirySecond) {
  auto t = srv::issue_host_reconnect_ticket("h1", std::nullopt, kKey, clock);
  auto p = present(t, transcript);
  EXPECT_TRUE(check(p));
  clock.advance(86'400s);
  EXPECT_TRUE(check(p));
  clock.advance(1s);
  EXPECT_FALSE(check(p));
}

TEST_F(TicketTest, RefusedAfterAnEpochBump) {
  auto p = present(srv::issue_host_reconnect_ticket("h1", std::nullopt, kKey, clock), transcript);
  ASSERT_TRUE(check(p));
  srv::bump_host_reconnect_epoch();
  EXPECT_FALSE(check(p));
}

TEST_F(TicketTest, BoundToHostAccountKeyAndTranscript) {
  auto t = srv::issue_host_reconnect_ticket("h1", "acct-1", kKey, clock);
  auto p = present(t, transcript);
  EXPECT_TRUE(check(p, "acct-1"));
  EXPECT_FALSE(check(p));
  EXPECT_FALSE(check(p, "acct-2"));
  EXPECT_FALSE(srv::verify_host_reconnect_ticket("h2", "acct-1", kKey, p, transcript, clock));
  std::string other_key(kKey);
  other_key[0] = '0';
  EXPECT_FALSE(check(p, "acct-1", other_key));
  auto other_transcript = transcript;
  other_transcript[0] ^= 0xFF;
  EXPECT_FALSE(check(present(t, other_transcript), "acct-1"));
  // Upper case in the MAC and the key is accepted.
  auto dot = t.find('.');
  std::string upper = t.substr(0, dot + 1);
  for (char c : t.substr(dot + 1)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_key(kKey);
  for (auto& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(
      srv::verify_host_reconnect_ticket("h1", "acct-1", upper_key, present(upper, transcript), transcript, clock));
}

TEST_F(TicketTest, MalformedTicketsAreRefused) {
  auto t = srv::issue_host_reconnect_ticket("h1", std::nullopt, kKey, clock);
  const std::string cases[] = {"", "   ", t, "x." + t.substr(t.find('.') + 1) + ":ab", ".:", t + ":"};
  for (const auto& c : cases) EXPECT_FALSE(check(c)) << c;
  // Issued without a usable key, it is never accepted.
  auto keyless = srv::issue_host_reconnect_ticket("h1", std::nullopt, std::nullopt, clock);
  EXPECT_FALSE(check(present(keyless, transcript)));
  EXPECT_FALSE(
      srv::verify_host_reconnect_ticket("h1", std::nullopt, std::nullopt, present(t, transcript), transcript, clock));
}

TEST(Welcome, CarriesIdentityTargetsTicketAndSignature) {
  wevi_test::host::FakeHostBackend backend("welcome-host");
  wevi_zivara::e2ee::Transcript t{};
  t.fill(7);
  auto m = srv::build_welcome_message(backend, t, std::nullopt, kKey, true, true);
  auto* w = m.get<wevi_proto::event::Welcome>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->host_id, "welcome-host");
  EXPECT_EQ(w->protocol_version, 1u);
  EXPECT_TRUE(w->trusted_device_enrolled);
  EXPECT_FALSE(w->udp_port.has_value());
  ASSERT_TRUE(w->reconnect_ticket.has_value());
  EXPECT_EQ(w->host_identity_pubkey_hex, backend.keys().public_key_hex());
  ASSERT_TRUE(w->host_transcript_sig_hex.has_value());
  EXPECT_TRUE(wevi_zivara::e2ee::verify_host_transcript_signature(*w->host_identity_pubkey_hex, t,
                                                                  *w->host_transcript_sig_hex));
  auto no_ticket = srv::build_welcome_message(backend, t, std::nullopt, kKey, false, false);
  EXPECT_FALSE(no_ticket.get<wevi_proto::event::Welcome>()->reconnect_ticket.has_value());
}

// The session signs its transcript while the controller makes its hello; the
// welcome then carries that signature, the same one it would make itself.
TEST(Welcome, CarriesTheSignatureMadeAhead) {
  wevi_test::host::FakeHostBackend backend("welcome-host");
  wevi_zivara::e2ee::Transcript t{};
  t.fill(9);
  const auto ahead = srv::sign_host_transcript(backend, t);
  ASSERT_TRUE(ahead.signature_hex.has_value());
  EXPECT_EQ(ahead.public_key_hex, backend.keys().public_key_hex());
  EXPECT_TRUE(wevi_zivara::e2ee::verify_host_transcript_signature(ahead.public_key_hex, t, *ahead.signature_hex));
  auto inline_made = srv::build_welcome_message(backend, t, std::nullopt, kKey, true, false);
  auto with_ahead =
      srv::build_welcome_message(backend, t, std::nullopt, kKey, true, false, wevi_zivara::rt::system_clock(), &ahead);
  EXPECT_EQ(with_ahead.get<wevi_proto::event::Welcome>()->host_transcript_sig_hex, ahead.signature_hex);
  EXPECT_EQ(inline_made.get<wevi_proto::event::Welcome>()->host_transcript_sig_hex, ahead.signature_hex);
  // What was made ahead is what goes out: nothing is signed again.
  srv::HostTranscriptSignature marked{ahead.public_key_hex, std::string(128, 'a')};
  auto marked_welcome =
      srv::build_welcome_message(backend, t, std::nullopt, kKey, true, false, wevi_zivara::rt::system_clock(), &marked);
  EXPECT_EQ(marked_welcome.get<wevi_proto::event::Welcome>()->host_transcript_sig_hex, marked.signature_hex);
}

}  // namespace

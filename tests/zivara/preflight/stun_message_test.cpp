// Reading Binding Success Responses: which address wins, and what is refused.
#include <gtest/gtest.h>

#include "zivara/preflight/fake_udp.hpp"
#include "zivara/preflight/stun_message.hpp"

namespace wp = wevi_zivara::preflight;
using wevi_test::attr;
using wevi_test::Bytes;
using wevi_test::mapped_v4;
using wevi_test::stun_success;

namespace {

const wp::StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes request() {
  auto r = wp::build_stun_binding_request(kId);
  return Bytes(r.begin(), r.end());
}

std::string parse(const Bytes& d) {
  auto ep = wp::parse_stun_binding_response(d, kId);
  if (!ep) return "none";
  return (ep->address().is_v6() ? "[" + ep->address().to_string() + "]" : ep->address().to_string()) + ":" +
         std::to_string(ep->port());
}

Bytes xor_v6(const asio::ip::address_v6& ip, std::uint16_t port) {
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  port ^= 0x2112;
  Bytes v{0, 2, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  auto b = ip.to_bytes();
  for (int i = 0; i < 16; ++i) v.push_back(b[i] ^ (i < 4 ? cookie[i] : kId[i - 4]));
  return v;
}

}  // namespace

TEST(StunMessage, RequestIsTheBareHeader) {
  Bytes r = request();
  Bytes want{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(r, want);
  EXPECT_NE(wp::new_stun_transaction_id(), wp::new_stun_transaction_id());
}

TEST(StunMessage, WhichAddressIsTaken) {
  const Bytes req = request();
  const auto xor_a = attr(0x0020, mapped_v4({203, 0, 113, 7}, 4242, true));
  const auto xor_old = attr(0x8020, mapped_v4({198, 51, 100, 1}, 80, true));
  const auto plain = attr(0x0001, mapped_v4({192, 0, 2, 9}, 1234, false));
  const auto plain2 = attr(0x0001, mapped_v4({192, 0, 2, 10}, 99, false));
  const auto plain_v6 = attr(0x0001, Bytes{0, 2, 0, 80, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto software = attr(0x8022, Bytes{'c', 'o', 't', 'u', 'r', 'n'});
  struct Case {
    const char* what;
    Bytes datagram;
    std::string want;
  } cases[] = {
      {"xor v4", stun_success(req, {xor_a}), "203.0.113.7:4242"},
      {"xor 0x8020", stun_success(req, {software, xor_old}), "198.51.100.1:80"},
      {"xor v6", stun_success(req, {attr(0x0020, xor_v6(asio::ip::make_address_v6("2001:db8::7"), 5000))}),
       "[2001:db8::7]:5000"},
      {"xor wins over an earlier plain", stun_success(req, {plain, xor_a}), "203.0.113.7:4242"},
      {"plain alone, undecoded", stun_success(req, {plain}), "192.0.2.9:1234"},
      {"the later plain wins", stun_success(req, {plain, plain2}), "192.0.2.10:99"},
      {"plain v6 only", stun_success(req, {plain_v6}), "none"},
      {"no attributes", stun_success(req, {}), "none"},
      {"error response 0x0111", stun_success(req, {xor_a}, 0x0111), "none"},
      {"binding request type", stun_success(req, {xor_a}, 0x0001), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.datagram), c.want) << c.what;
}

TEST(StunMessage, RefusesForeignAndShortMessages) {
  const Bytes req = request();
  const Bytes good = stun_success(req, {attr(0x0020, mapped_v4({203, 0, 113, 7}, 4242, true))});
  Bytes wrong_cookie = good;
  wrong_cookie[5] ^= 0xFF;
  Bytes wrong_id = good;
  wrong_id[19] ^= 0xFF;
  Bytes claims_more = good;
  claims_more[3] += 4;  // the length claims 4 bytes that never came
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef, 0x00});
  Bytes truncated_value = stun_success(req, {Bytes{0x00, 0x20, 0x00, 0x08, 0, 1, 0x31, 0x40}});  // value ends past L
  Bytes short_value = stun_success(req, {attr(0x0020, Bytes{0, 1, 0x31, 0x40})});
  struct Case {
    const char* what;
    Bytes datagram;
    std::string want;
  } cases[] = {
      {"good", good, "203.0.113.7:4242"},
      {"wrong cookie", wrong_cookie, "none"},
      {"foreign transaction id", wrong_id, "none"},
      {"length claims more than came", claims_more, "none"},
      {"trailing bytes are ignored", trailing, "203.0.113.7:4242"},
      {"attribute value past the end", truncated_value, "none"},
      {"xor value shorter than 8", short_value, "none"},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), "none"},
      {"empty", Bytes{}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.datagram), c.want) << c.what;
}

TEST(StunMessage, AcceptedAnswers) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool ok;
  } cases[] = {{"203.0.113.7", 1, true}, {"10.77.0.2", 5, true},  {"0.0.0.0", 5, false},
               {"127.0.0.1", 5, false},  {"127.9.9.9", 5, false}, {"203.0.113.7", 0, false},
               {"2001:db8::1", 9, true}, {"::1", 9, false},       {"::", 9, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(wp::is_accepted_stun_answer(asio::ip::udp::endpoint(asio::ip::make_address(c.ip), c.port)), c.ok)
        << c.ip << ":" << c.port;
  }
}

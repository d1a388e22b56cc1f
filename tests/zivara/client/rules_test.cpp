// Pure rules of the connect paths: init time-outs, failure texts, pinned
// key comparison, ids, reconnect-ticket cache bounds.
#include <gtest/gtest.h>

#include <vector>

#include "proto/event/error_texts.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/client/tickets.hpp"

namespace wevi_test::client {
namespace {

namespace cl = wevi_zivara::client;
using namespace std::chrono_literals;

TEST(ConnectRules, InitTimeoutByAddress) {
  struct Case {
    const char* address;
    bool relay;
    std::chrono::seconds want;
  } cases[] = {
      {"ws://192.168.1.20:9000", false, 4s},
      {"127.0.0.1:1", false, 4s},
      {"wss://203.0.113.9:443/x", false, 8s},
      {"host.example:9000", false, 8s},
      {"[::1]:9000", false, 4s},
      {"[fd00::1]:9000", false, 8s},
      {"wss://relay/v1/relay/x", true, 15s},
      {"ws://ws://10.0.0.1:1", false, 4s},
      {"10.0.0.1", false, 8s},
  };
  for (const auto& c : cases) EXPECT_EQ(cl::e2ee_init_timeout(c.address, c.relay), c.want) << c.address;
}

TEST(ConnectRules, EveryFailureTextOfTheConnectPaths) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {cl::text::kInitTimedOut, "E2EE handshake timed out (plaintext WRP fallback is strictly forbidden)"},
      {cl::text::kPeerClosedInit, "peer closed before E2EE handshake completed"},
      {cl::text::kEofInit, "connection closed during E2EE handshake"},
      {cl::text::kTextAfterInit, "rejected unencrypted text frame on E2EE relay session"},
      {cl::text::kHostClosedHandshake, "connection closed by host during handshake"},
      {cl::text::kEofHandshake, "connection closed during handshake"},
      {cl::text::kHandshakeTimedOut, "WRP handshake timed out"},
      {cl::text::kApprovalTimedOut, "manual_rejected: 等待被控端授权超时（30秒）"},
      {cl::text::kNobodyToAsk, "pin_or_token_required: 请输入被控端安全码或连接密码"},
      {cl::text::kTextWhilePending, "rejected unencrypted text frame on E2EE session"},
      {cl::text::kClosedWhilePending, "远控连接在等待授权期间已关闭"},
      {cl::text::kHostEndedPending, "被控端已关闭验证连接"},
      {cl::text::kCancelled, "connection_cancelled: 已取消远控连接验证"},
      {cl::text::kSubmittedAgain, "已提交新的验证请求"},
      {cl::text::kRegistryBusy, "认证状态注册表繁忙"},
      {cl::text::kNoPendingConnect, "当前远控连接验证已结束或超时，请重新发起连接"},
      {cl::text::kChannelClosed, "远控连接验证通道已关闭，请重新连接"},
      {cl::text::kNoAnswer, "验证响应超时，请重试"},
      {cl::text::kConnectionGone, "远控连接已关闭"},
      {cl::text::kEnterPin, "请输入安全码或连接密码"},
      {cl::text::kNoHostId, "AUTH_HOST_KEY_MISMATCH: host did not provide a host id"},
  };
  for (const auto& [have, want] : texts) EXPECT_EQ(have, want);
  // A welcome or pending answer from another host than the expected one.
  EXPECT_EQ(cl::host_identity_mismatch_text("host-a", "host-b"),
            "HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 host-a，实际 host-b）");
  // Host errors in the handshake.
  EXPECT_EQ(wevi_proto::event::handshake_error_text("unauthorized", " go away "), "go away");
  EXPECT_EQ(wevi_proto::event::handshake_error_text("auth_required", "log in"), "auth_required: log in");
  EXPECT_EQ(wevi_proto::event::handshake_error_text("x", "has x inside"), "has x inside");
  EXPECT_EQ(wevi_proto::event::handshake_error_text(" ", " m "), "m");
}

TEST(ConnectRules, IdsAreFreshLowerCaseHex) {
  const auto a = cl::new_client_id(), b = cl::new_client_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto att = cl::new_attempt_id();
  EXPECT_TRUE(att.starts_with("att_"));
  EXPECT_EQ(att.size(), 20u);
}

TEST(TicketCache, AgeSweepAndCapacity) {
  wevi_zivara::rt::ManualClock clock;
  cl::store_reconnect_ticket("10.9.9.9:1", false, "age-host", "T1", clock);
  clock.advance(cl::kTicketOfferAge - 1s);
  EXPECT_EQ(cl::lookup_cached_reconnect_ticket("hid:age-host", clock), "T1");
  clock.advance(1s);
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("hid:age-host", clock));
  // Relayed sessions and addresses with "?" store under the host key only.
  cl::store_reconnect_ticket("wss://r/v1/relay/s", true, "relay-host", "T2", clock);
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("ep:wss://r/v1/relay/s", clock));
  EXPECT_EQ(cl::lookup_cached_reconnect_ticket("hid:relay-host", clock), "T2");
  cl::store_reconnect_ticket("h:1?x=1", false, "q-host", "T3", clock);
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("ep:h:1?x=1", clock));
  cl::store_reconnect_ticket("h:2", false, "blank", "   ", clock);
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("hid:blank", clock));
  // Clearing with a blank address removes only the host key.
  cl::store_reconnect_ticket("h:3", false, "clear-host", "T4", clock);
  cl::clear_cached_reconnect_ticket("", "clear-host");
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("hid:clear-host", clock));
  EXPECT_EQ(cl::lookup_cached_reconnect_ticket("ep:h:3", clock), "T4");
  // Capacity: a new key removes exactly the oldest entry.
  for (int i = 0; i < 300; ++i) {
    clock.advance(1ms);
    cl::store_reconnect_ticket("", true, "cap-" + std::to_string(i), "T", clock);
  }
  EXPECT_EQ(cl::cached_reconnect_ticket_count(), cl::kTicketCapacity);
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("hid:cap-43", clock));
  EXPECT_TRUE(cl::lookup_cached_reconnect_ticket("hid:cap-44", clock));
  cl::store_reconnect_ticket("", true, "cap-299", "T'", clock);
  EXPECT_EQ(cl::cached_reconnect_ticket_count(), cl::kTicketCapacity);
  EXPECT_TRUE(cl::lookup_cached_reconnect_ticket("hid:cap-44", clock));
  // The cache is process-wide: leave no entries from this clock's future behind.
  for (int i = 0; i < 300; ++i) cl::clear_cached_reconnect_ticket("", "cap-" + std::to_string(i));
  for (const char* h : {"age-host", "relay-host", "q-host"}) cl::clear_cached_reconnect_ticket("", h);
  cl::clear_cached_reconnect_ticket("h:3", "");
  cl::clear_cached_reconnect_ticket("10.9.9.9:1", "");
}

}  // namespace
}  // namespace wevi_test::client

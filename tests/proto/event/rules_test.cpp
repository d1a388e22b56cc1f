// Error texts, welcome acceptance and the pure rules behind event content.
#include <gtest/gtest.h>

#include "proto/event/error_texts.hpp"
#include "proto/event/session_rules.hpp"
#include "proto/event/welcome_accept.hpp"
#include "proto/request/host_rules.hpp"

namespace wevi_proto::event {
namespace {

TEST(ErrorTexts, CallAndHandshakeForms) {
  struct Case {
    std::string_view code, message, call, handshake;
  };
  const Case cases[] = {
      {"", "plain", "plain", "plain"},
      {"unauthorized", "no pending authentication handshake", "unauthorized: no pending authentication handshake",
       "no pending authentication handshake"},
      {"PERM_TERMINAL_DISABLED", "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host",
       "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host",
       "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host"},
      {"X_CODE", "see X_CODE here", "X_CODE: see X_CODE here", "see X_CODE here"},
      {" rate_limited ", " locked ", " rate_limited :  locked ", "rate_limited: locked"},
      {"invalid_pin_or_token", "安全码或连接密码错误，请重新输入或在被控端点击同意",
       "invalid_pin_or_token: 安全码或连接密码错误，请重新输入或在被控端点击同意",
       "invalid_pin_or_token: 安全码或连接密码错误，请重新输入或在被控端点击同意"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_error_text(c.code, c.message), c.call) << c.code;
    EXPECT_EQ(handshake_error_text(c.code, c.message), c.handshake) << c.code;
  }
  EXPECT_EQ(bad_request_message("missing field `method` at line 1 column 2"),
            "invalid RPC JSON: missing field `method` at line 1 column 2");
  EXPECT_TRUE(hello_error_forgets_ticket("invalid_pin_or_token", ""));
  EXPECT_TRUE(hello_error_forgets_ticket("x", message::kPinOrTokenRequired));
  EXPECT_FALSE(hello_error_forgets_ticket("rate_limited", "locked"));
  EXPECT_TRUE(pending_error_keeps_waiting("invalid_pin_or_token", true));
  EXPECT_FALSE(pending_error_keeps_waiting("invalid_pin_or_token", false));
  EXPECT_FALSE(pending_error_keeps_waiting("manual_rejected", true));
  // The head rule the host uses for codes from failure texts.
  EXPECT_EQ(request::refusal_code("FILESYSTEM_SCOPE_DENIED: path is outside user_home allowed directories",
                                  "list_files_failed"),
            "FILESYSTEM_SCOPE_DENIED");
  EXPECT_EQ(request::refusal_code("agent_shield_paused", "list_files_failed"), "list_files_failed");
}

struct WelcomeFixture {
  Welcome w;
  WelcomeChecks checks;
  std::vector<std::string> pinned;
  WelcomeFixture() {
    w.host_id = " host-1 ";
    w.host_identity_pubkey_hex = "pk";
    w.host_transcript_sig_hex = "good";
    checks.verify_transcript = [](std::string_view pk, std::string_view sig) { return pk == "pk" && sig == "good"; };
    checks.pin_host_key = [this](std::string_view host, std::string_view pk) -> std::expected<void, std::string> {
      pinned.emplace_back(std::string(host) + "=" + std::string(pk));
      if (host == "other") return std::unexpected("HOST_IDENTITY_MISMATCH: pinned key abcd, presented efgh");
      return {};
    };
    checks.endpoint = "wss://10.0.0.2:17590/wrp";
  }
};

TEST(WelcomeAcceptance, AttestationChecksInOrder) {
  WelcomeFixture f;
  f.w.host_transcript_sig_hex.reset();
  EXPECT_EQ(accept_welcome(f.w, f.checks).error(),
            "AUTH_HOST_KEY_MISMATCH: host did not provide a signed Ed25519 transcript attestation");
  f.w.host_transcript_sig_hex = "bad";
  EXPECT_EQ(accept_welcome(f.w, f.checks).error(),
            "AUTH_HOST_KEY_MISMATCH: Ed25519 host transcript signature verification failed");
  EXPECT_TRUE(f.pinned.empty());  // nothing is pinned for a host that failed its signature
  f.w.host_transcript_sig_hex = "good";
  f.w.host_id = "other";
  EXPECT_EQ(accept_welcome(f.w, f.checks).error(), "HOST_IDENTITY_MISMATCH: pinned key abcd, presented efgh");
}

TEST(WelcomeAcceptance, TicketAndFastPath) {
  struct Case {
    std::optional<std::uint16_t> port;
    std::optional<std::string> key;
    bool udp;
  };
  const std::string key(64, 'a');
  std::string padded_upper(2, ' ');
  padded_upper.append(64, 'B').push_back('\n');
  std::string not_hex(63, 'a');
  not_hex.push_back('g');
  const std::vector<Case> cases = {
      {4000, key, true},          {4000, padded_upper, true},       {0, key, false},
      {std::nullopt, key, false}, {4000, key.substr(0, 62), false},  // 31 bytes
      {4000, key + "aa", false},                                     // 33 bytes
      {4000, not_hex, false},     {4000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    WelcomeFixture f;
    f.w.udp_port = c.port;
    f.w.udp_key_hex = c.key;
    auto got = accept_welcome(f.w, f.checks);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->udp.has_value(), c.udp) << c.key.value_or("none");
    if (got->udp) {
      EXPECT_EQ(got->udp->key[0], c.key->find('B') != std::string::npos ? 0xBB : 0xAA);
    }
  }
  WelcomeFixture f;
  f.w.reconnect_ticket = "T1";
  auto direct = accept_welcome(f.w, f.checks);
  EXPECT_EQ(direct->ticket, "T1");
  EXPECT_EQ(direct->ticket_keys, (std::vector<std::string>{"hid:host-1", "ep:wss://10.0.0.2:17590/wrp"}));
  f.checks.relayed = true;
  EXPECT_EQ(accept_welcome(f.w, f.checks)->ticket_keys, (std::vector<std::string>{"hid:host-1"}));
  f.w.reconnect_ticket = "   ";
  EXPECT_EQ(accept_welcome(f.w, f.checks)->ticket, std::nullopt);
}

TEST(SessionRules, TerminalNumbers) {
  TerminalNumbers n;
  std::set<std::uint16_t> held;
  auto is_held = [&](std::uint16_t v) { return held.contains(v); };
  EXPECT_EQ(n.take(is_held), 1);
  EXPECT_EQ(n.take(is_held), 2);
  for (int i = 3; i <= 65535; ++i) ASSERT_TRUE(n.take(is_held));
  held = {1, 3};  // still attached after the wrap
  EXPECT_EQ(n.take(is_held), 2);
  EXPECT_EQ(n.take(is_held), 4);
  for (std::uint32_t v = 1; v <= 65535; ++v) held.insert(static_cast<std::uint16_t>(v));
  EXPECT_EQ(n.take(is_held), std::nullopt);
}

TEST(SessionRules, AttachPayloadChoice) {
  EXPECT_EQ(attach_hydrate_mode(std::nullopt, 500, 0, false), kHydrateSnapshot);
  EXPECT_EQ(attach_hydrate_mode(500u, 500, 0, false), kHydrateDelta);  // nothing missing: empty delta
  EXPECT_EQ(attach_hydrate_mode(100u, 500, 0, false), kHydrateDelta);
  EXPECT_EQ(attach_hydrate_mode(501u, 500, 0, false), kHydrateSnapshot);                  // beyond what was produced
  EXPECT_EQ(attach_hydrate_mode(99u, 300000, 300000 - 262144, false), kHydrateSnapshot);  // older than kept
  EXPECT_EQ(attach_hydrate_mode(300000 - 262144, 300000, 300000 - 262144, false), kHydrateDelta);
  EXPECT_EQ(attach_hydrate_mode(500u, 500, 0, true), kHydrateSnapshot);  // resized
}

TEST(SessionRules, ExitReasons) {
  EXPECT_EQ(terminal_exit_reason(0), "exited_ok");
  EXPECT_EQ(terminal_exit_reason(2), "exited_code_2");
  EXPECT_EQ(terminal_exit_reason(-9), "exited_code_-9");
  EXPECT_EQ(terminal_exit_reason(std::nullopt), "terminated");
}

TEST(SessionRules, DownloadLocalName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.pdf", "report.pdf"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"a:b", "a_b"},
      {"bell\x07tab\tend", "bell_tab_end"},
      {"c1\xc2\x85x", "c1_x"},  // U+0085 is a C1 control
      {" . hidden. ", "hidden"},
      {"..", "download.bin"},
      {"...", "download.bin"},
      {"", "download.bin"},
      {"dir/", "download.bin"},
      {"中文 名字.txt", "中文 名字.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(download_local_name(in), want) << in;
}

TEST(SessionRules, ThumbnailSizing) {
  const std::tuple<PixelSize, std::uint32_t, PixelSize> cases[] = {
      {{1920, 1080}, 1280, {1280, 720}},
      {{1080, 1920}, 1280, {720, 1280}},
      {{1920, 1080}, 2560, {1920, 1080}},  // never enlarged
      {{800, 600}, 120, {120, 90}},
      {{1000, 3}, 120, {666, 2}},      // shorter edge at least 2; the longer follows the ratio
      {{1919, 1079}, 120, {118, 66}},  // 67.47 -> 67 -> 66; 1919*67/1079 = 119.2 -> 119 -> 118
      {{999, 333}, 320, {320, 106}},   // 106.67 -> 107 -> 106 (even); longer 999*107/333 = 321 -> 320
  };
  for (const auto& [region, bound, want] : cases) {
    const PixelSize got = thumbnail_size(region, bound);
    EXPECT_EQ(got, want) << region.width << "x" << region.height << " @" << bound;
  }
  EXPECT_EQ(smaller_thumbnail_bound(2560), 1920u);
  EXPECT_EQ(smaller_thumbnail_bound(400), 320u);
  EXPECT_EQ(smaller_thumbnail_bound(320), std::nullopt);
  EXPECT_EQ(request::thumbnail_width(0), 120u);
}

TEST(SessionRules, ThumbnailRegion) {
  const PixelSize frame{1920, 1080};
  EXPECT_EQ(thumbnail_region(frame, std::nullopt), (CropRect{0, 0, 1920, 1080}));
  EXPECT_EQ(thumbnail_region(frame, CropRect{1900, 0, 100, 50}), (CropRect{1900, 0, 20, 50}));
  EXPECT_EQ(thumbnail_region(frame, CropRect{1920, 0, 10, 10}).error(),
            "COORD_OUT_OF_BOUNDS: crop origin (1920, 0) outside monitor 1920x1080");
  EXPECT_EQ(thumbnail_region(frame, CropRect{0, 0, 0, 10}).error(),
            "INVALID_ARGUMENT: crop width and height must be > 0");
}

}  // namespace
}  // namespace wevi_proto::event

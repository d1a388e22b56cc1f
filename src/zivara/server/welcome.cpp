#include "zivara/server/welcome.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "proto/cloud_util/hmac.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::server {

namespace {

using wevi_proto::unicode::trim_white_space;

constexpr std::string_view kMacLabel = "wevi-rticket1:";  // 14 characters, ":" last
static_assert(kMacLabel.size() == 14);

std::atomic<std::uint64_t> g_epoch{1};

const std::array<std::uint8_t, 32>& ticket_secret() {
  static const std::array<std::uint8_t, 32> secret = [] {
    std::array<std::uint8_t, 32> s{};
    // A failing random source leaves no usable secret: fill from a second
    // draw rather than keep zeros.
    while (!vault::fill_random(s)) {
    }
    return s;
  }();
  return secret;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The controller key as tickets hold it: trimmed, lower-cased, 64 characters; else "-".
std::string ticket_key_text(std::optional<std::string_view> key) {
  if (!key) return "-";
  auto k = lower_ascii(trim_white_space(*key));
  return k.size() == 64 ? k : "-";
}

std::string ticket_mac(std::uint64_t epoch, std::string_view host_id, std::string_view account,
                       std::string_view key_text, std::uint64_t expiry) {
  auto input = fmt::format("{}{}:{}:{}:{}:{}", kMacLabel, epoch, host_id, account, key_text, expiry);
  const auto& secret = ticket_secret();
  return wevi_proto::cloud::hmac_sha256_hex(
      std::span<const std::uint8_t>(secret),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// Equal texts, in time that does not depend on where they differ: both go
// through HMAC under one fixed key and the digests are compared in full.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  static constexpr std::string_view kCompareKey = "wevi-ticket-compare-key-32-bytes";
  auto ha = wevi_proto::cloud::hmac_sha256_hex(kCompareKey, a);
  auto hb = wevi_proto::cloud::hmac_sha256_hex(kCompareKey, b);
  unsigned diff = 0;
  for (std::size_t i = 0; i < ha.size(); ++i) diff |= static_cast<unsigned>(ha[i] ^ hb[i]);
  return diff == 0;
}

std::optional<std::uint64_t> parse_expiry(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t unix_secs(const rt::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

const e2ee::HostIdentityKeypair& fallback_host_identity_keypair() {
  static const e2ee::HostIdentityKeypair keys = [] {
    for (;;) {
      if (auto k = e2ee::Ed25519Keypair::generate()) return e2ee::HostIdentityKeypair(std::move(*k));
    }
  }();
  return keys;
}

}  // namespace

std::uint64_t host_reconnect_epoch() { return g_epoch.load(); }
void bump_host_reconnect_epoch() { g_epoch.fetch_add(1); }

std::string issue_host_reconnect_ticket(std::string_view host_id, std::optional<std::string_view> account,
                                        std::optional<std::string_view> controller_key, const rt::Clock& clock) {
  const auto now = unix_secs(clock);
  std::uint64_t expiry = kTicketLifetimeSecs;
  if (now >= 0) {
    const auto n = static_cast<std::uint64_t>(now);
    expiry = n > UINT64_MAX - kTicketLifetimeSecs ? UINT64_MAX : n + kTicketLifetimeSecs;
  }
  auto mac = ticket_mac(g_epoch.load(), host_id, account ? *account : "-", ticket_key_text(controller_key), expiry);
  return fmt::format("{}.{}", expiry, mac);
}

bool verify_host_reconnect_ticket(std::string_view host_id, std::optional<std::string_view> account,
                                  std::optional<std::string_view> controller_key,
                                  std::optional<std::string_view> presented,
                                  std::optional<std::span<const std::uint8_t, 32>> transcript, const rt::Clock& clock) {
  if (!controller_key || !transcript) return false;
  auto key = lower_ascii(trim_white_space(*controller_key));
  if (key.size() != 64) return false;
  if (!presented) return false;
  auto whole = trim_white_space(*presented);
  if (whole.empty()) return false;
  auto colon = whole.find(':');
  if (colon == std::string_view::npos) return false;
  auto ticket = trim_white_space(whole.substr(0, colon));
  auto binding = trim_white_space(whole.substr(colon + 1));
  auto dot = ticket.find('.');
  if (dot == std::string_view::npos) return false;
  auto expiry = parse_expiry(ticket.substr(0, dot));
  if (!expiry) return false;
  const auto now = unix_secs(clock);
  if (now > 0 && static_cast<std::uint64_t>(now) > *expiry) return false;
  auto expected = ticket_mac(g_epoch.load(), host_id, account ? *account : "-", key, *expiry);
  if (!equal_in_constant_time(lower_ascii(ticket.substr(dot + 1)), expected)) return false;
  return e2ee::verify_exact_pin_channel_binding(*transcript, binding, ticket);
}

HostTranscriptSignature sign_host_transcript(ZivaraHostBackend& backend, std::span<const std::uint8_t, 32> transcript) {
  const e2ee::HostIdentityKeypair* keys = backend.host_identity_keypair();
  if (!keys) keys = &fallback_host_identity_keypair();
  HostTranscriptSignature out{keys->public_key_hex(), std::nullopt};
  if (auto sig = keys->sign_transcript(transcript)) out.signature_hex = std::move(*sig);
  return out;
}

wevi_proto::WrpRpcMessage build_welcome_message(ZivaraHostBackend& backend,
                                                std::span<const std::uint8_t, 32> transcript,
                                                std::optional<std::string_view> account,
                                                std::optional<std::string_view> controller_key, bool trusted_device,
                                                bool issue_ticket, const rt::Clock& clock,
                                                const HostTranscriptSignature* signed_ahead) {
  auto id = backend.host_identity();
  wevi_proto::event::Welcome w;
  if (issue_ticket) w.reconnect_ticket = issue_host_reconnect_ticket(id.host_id, account, controller_key, clock);
  auto host_sig = signed_ahead ? *signed_ahead : sign_host_transcript(backend, transcript);
  w.host_identity_pubkey_hex = std::move(host_sig.public_key_hex);
  if (host_sig.signature_hex) w.host_transcript_sig_hex = std::move(*host_sig.signature_hex);
  w.targets = backend.list_targets();
  w.network_profile = net_profile::active_network_profile();
  w.host_id = std::move(id.host_id);
  w.host_name = std::move(id.host_name);
  w.host_platform = std::move(id.host_platform);
  w.protocol_version = 1;
  w.trusted_device_enrolled = trusted_device;
  return w;
}

}  // namespace wevi_zivara::server
